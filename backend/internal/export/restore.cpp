// Restoring a backup document into a new, empty book: every record is made
// again through the service that owns it, with new ids; the document's ids
// only connect the records with each other.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>

#include "db/core/query.hpp"
#include "db/core/statistics.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/budgets/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/export/export.hpp"
#include "internal/imports/pdf/service.hpp"
#include "internal/imports/service.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/http/httpserver_spool.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/json_scan.hpp"
#include "internal/receipts/service.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::export_ {

namespace {

// Transactions restored per batch (one database transaction each): as many
// as a statement import writes at a time, so that a batch is written in bulk
// as the import's are (on SQLite, several rows a statement in a larger page
// cache).
constexpr size_t kTransactionBatch = 4096;
// ... and no more of the document's text than this at a time, whatever the
// size of each.
constexpr uint64_t kBatchTextMost = 16 << 20;

// Counts a batch's elements as they are added: full at kTransactionBatch of
// them or kBatchTextMost of their text, and empty again once it says so.
struct batchFill {
  size_t count = 0;
  uint64_t text = 0;
  bool full(uint64_t size) {
    text += size;
    if (++count < kTransactionBatch && text < kBatchTextMost) return false;
    count = 0;
    text = 0;
    return true;
  }
};

// The most text one element of a list may take before it is read (an
// element longer is refused unread): a record as much as one request to the
// API writes, a receipt besides its pictures at their largest.
constexpr uint64_t kRecordTextMost = platform::json::kRecordTextMost;
constexpr uint64_t kReceiptTextMost = kRecordTextMost + receipts::MaxImages * (receipts::MaxImageBase64 + 1024);

// An envelope as a document carries it: the keys of an envelope, then the
// keys older documents wrote.
struct backupEnvelope {
  Uuid id;
  std::optional<Uuid> stackId;
  std::string name;
  bool allowNegative = false;
  int32_t version = 0;
  int32_t sortOrder = 0;
  bool isArchived = false;
  int64_t balanceCents = 0;
  bool isEmpty = false;
  std::optional<std::string> systemKind;
  bool hasFavicon = false;
  std::optional<platform::Timestamp> faviconFetchedAt;
  std::optional<platform::Timestamp> createdAt;
  std::optional<platform::Timestamp> updatedAt;
  std::string type;
  std::optional<int64_t> targetAmountCents;
  std::optional<std::string> targetDate;
  std::optional<Uuid> boxId;
};
BOOST_DESCRIBE_STRUCT(backupEnvelope, (),
                      (id, stackId, name, allowNegative, version, sortOrder, isArchived, balanceCents, isEmpty,
                       systemKind, hasFavicon, faviconFetchedAt, createdAt, updatedAt, type, targetAmountCents,
                       targetDate, boxId))

// The document as read back: what Export writes, and the legacy keys.
struct document {
  std::string app;
  std::string type;
  std::optional<platform::Timestamp> exportedAt;
  std::string name;
  std::optional<Settings> settings;
  std::vector<accounts::Account> accounts;
  std::vector<transactions::HouseholdTransaction> transactions;
  std::vector<envelopes::Stack> stacks;
  std::vector<envelopes::Stack> boxes;
  std::vector<backupEnvelope> envelopes;
  std::vector<envelopes::EnvelopeAllocation> envelopeAllocations;
  std::vector<envelopes::EnvelopeTransfer> envelopeTransfers;
  std::vector<reconciliation::Reconciliation> reconciliations;
  std::vector<imports::CSVImportProfile> csvImportProfiles;
  std::vector<imports::PDFParsingProfile> pdfImportProfiles;
  std::vector<budgets::BudgetLineItem> budgetLineItems;
  std::vector<assignmentrules::Rule> envelopeAssignmentRules;
  std::vector<simplefin::ExportedIdentity> simplefinIdentities;
  std::vector<receipts::ExportedReceipt> receipts;
};
BOOST_DESCRIBE_STRUCT(document, (),
                      (app, type, exportedAt, name, settings, accounts, transactions, stacks, boxes, envelopes,
                       envelopeAllocations, envelopeTransfers, reconciliations, csvImportProfiles, pdfImportProfiles,
                       budgetLineItems, envelopeAssignmentRules, simplefinIdentities, receipts))

// The database's own files (SQLite: the file; PostgreSQL: the data
// directory and its write-ahead log, which may lie on another disk), where
// this server can see them; none when it cannot (a database on another
// machine, a role that may not read the setting).
constexpr db::Statement kSQLiteFile{
    "-- name: DatabaseFile :many\nSELECT file FROM pragma_database_list WHERE name = 'main'\n"};
constexpr db::Statement kPostgresDataDirectory{
    "-- name: DataDirectory :many\nSELECT setting FROM pg_settings WHERE name = 'data_directory'\n"};

std::vector<std::string> databaseDirectories(db::Database& database, const platform::Context& ctx) {
  std::vector<std::string> dirs;
  try {
    if (database.GetEngine() == db::Engine::Postgres) {
      for (const std::string& d : db::Many<std::string>(database, ctx, kPostgresDataDirectory)) {
        if (d.empty()) continue;
        dirs.push_back(d);
        dirs.push_back(d + "/pg_wal");
      }
    } else {
      for (const std::string& f : db::Many<std::string>(database, ctx, kSQLiteFile)) {
        if (const auto slash = f.rfind('/'); slash != std::string::npos)
          dirs.push_back(slash == 0 ? "/" : f.substr(0, slash));
      }
    }
  } catch (const platform::Error& e) {
    platform::DefaultLogger().Warn("the database's disk cannot be looked at; a restore is bounded by its own writes",
                                   {platform::StrAttr("error", e.Message())});
  }
  return dirs;
}

std::string megabytes(uint64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20)); }

// A restore's room on the database's disk. Before anything is written it
// asks for about the backup's size (what its records and pictures take in
// the database, a little more or less) above the part of the disk every
// writer of the server leaves free (a sixteenth, as the files waiting to be
// sent or read keep it). While it writes, it stops once the room left above
// that part is less than what it has taken so far: the removal of the half
// made book then has as much room again for its own writes (PostgreSQL's
// write-ahead log for the deletes, besides the rows it frees), and the
// other households keep the sixteenth whatever happens.
class diskRoom {
 public:
  diskRoom(db::Database& database, const platform::Context& ctx, uint64_t need) {
    for (std::string& dir : databaseDirectories(database, ctx)) {
      const auto room = platform::httpserve::LookAtDisk(dir);
      if (!room) continue;
      if (!room->Takes(need)) {
        throw platform::Error(
            ErrNoRoom,
            fmt::format("{}: it needs about {} for the book and the disk has {} free beyond the {} kept for "
                        "the database's other work; make room and restore it again",
                        ErrNoRoom.message, megabytes(need),
                        megabytes(room->free > room->kept ? room->free - room->kept : 0), megabytes(room->kept)));
      }
      disks_.push_back({std::move(dir), room->free});
    }
  }
  // Throws when the disk has run short (see above).
  void check() const {
    for (const disk& d : disks_) {
      const auto room = platform::httpserve::LookAtDisk(d.dir);
      if (!room) continue;
      const uint64_t taken = d.startFree > room->free ? d.startFree - room->free : 0;
      if (room->Takes(taken)) continue;
      throw platform::Error(ErrNoRoom,
                            fmt::format("{}: the database's disk has {} free, and the restore stopped there so that "
                                        "the database keeps room for its other work; make room and restore it again",
                                        ErrNoRoom.message, megabytes(room->free)));
    }
  }

 private:
  struct disk {
    std::string dir;
    uint64_t startFree;
  };
  std::vector<disk> disks_;
};

class progress {
 public:
  progress(const Progress& report, int64_t total, const diskRoom& room) : report_(report), total_(total), room_(room) {}
  void step(std::string_view message) { advance(1, message); }
  // Counts n elements done at once (a batch). A test build can be made to
  // die at the N-th report ("restore-progress:N"), and a test can act there
  // (take the database away, say).
  void advance(int64_t n, std::string_view message) {
    room_.check();
    done_ += n;
    if (report_) report_(done_, total_, message);
    platform::CrashPoint("restore-progress");
    platform::PausePoint("restore: progress reported");
  }
  void say(std::string_view message) {
    if (report_) report_(done_, total_, message);
  }

 private:
  const Progress& report_;
  int64_t total_;
  const diskRoom& room_;
  int64_t done_ = 0;
};

// storage::Run: a failure comes back wrapped with `words`.
template <class F>
auto wrapped(std::string_view words, F&& fn) {
  return storage::Run(words, std::forward<F>(fn));
}

// The document's transaction ids and the new ones, as compact as the pairs
// themselves (a book may hold hundreds of thousands): added as they are
// made, then sorted once, the last one added for an id counting.
class transactionIDs {
 public:
  void add(Uuid from, Uuid to) { pairs_.emplace_back(from, to); }
  void seal() {
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of the pairs of one id, the last added stays.
    auto last =
        std::unique(pairs_.rbegin(), pairs_.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
    pairs_.erase(pairs_.begin(), last.base());
  }
  std::optional<Uuid> find(const std::optional<Uuid>& id) const {
    if (!id) return std::nullopt;
    auto it =
        std::lower_bound(pairs_.begin(), pairs_.end(), *id, [](const auto& p, const Uuid& k) { return p.first < k; });
    if (it == pairs_.end() || it->first != *id) return std::nullopt;
    return it->second;
  }
  // The pairs of the ids given, as the services that take a map want them.
  template <class Range, class IDOf>
  std::map<Uuid, Uuid> mapOf(const Range& items, IDOf&& idOf) const {
    std::map<Uuid, Uuid> out;
    for (const auto& item : items) {
      const Uuid id = idOf(item);
      if (auto to = find(id)) out.emplace(id, *to);
    }
    return out;
  }

 private:
  std::vector<std::pair<Uuid, Uuid>> pairs_;
};

// The tables a restore grows with the book's rows.
constexpr std::string_view kRestoredTables[] = {"transactions",
                                                "transaction_envelope_allocations",
                                                "transaction_sources",
                                                "account_balance_changes",
                                                "envelope_balance_changes",
                                                "reconciliations",
                                                "simplefin_transaction_ids",
                                                "receipts",
                                                "receipt_line_items",
                                                "receipt_images"};

// Transfer groups linked per call: the linking's own work then stays the
// size of a batch, whatever the number of transfers in the book.
constexpr size_t kTransferGroupsPerLink = 1024;

std::optional<Uuid> lookup(const std::map<Uuid, Uuid>& m, const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  auto it = m.find(*id);
  return it == m.end() ? std::nullopt : std::optional<Uuid>(it->second);
}

// The long lists of a document (one element per transaction, bank id or
// receipt with its pictures) are read one element at a time from the text,
// each when it is needed, instead of as one tree and one list beside the
// text: a restore then holds a batch of them at a time, whatever the size of
// the book. Each list is the span of its array's text, or empty when the
// document was read whole (below).
struct longLists {
  platform::TextSpan transactions, simplefinIdentities, receipts;
};

// A failure to read element i of `list`, named as a reading of the whole
// document would name it ("json: field \"transactions[3].payee\": ...").
[[noreturn]] void failedAt(const platform::Error& e, std::string_view list, size_t i) {
  constexpr std::string_view kField = "json: field \"", kJSON = "json: ";
  const std::string& m = e.Message();
  const std::string at = fmt::format("{}[{}]", list, i);
  if (m.starts_with(kField)) {
    const std::string_view rest = std::string_view(m).substr(kField.size());
    throw platform::Error(platform::ErrInvalidRequestBody,
                          fmt::format("{}{}{}{}", kField, at, rest.starts_with('[') ? "" : ".", rest));
  }
  const std::string_view rest = m.starts_with(kJSON) ? std::string_view(m).substr(kJSON.size()) : std::string_view(m);
  throw platform::Error(platform::ErrInvalidRequestBody, fmt::format("{}field \"{}\": {}", kJSON, at, rest));
}

// Calls fn(element) for each element of the long list `text` (decoded one at
// a time, none longer than `most`), or of `whole` when the list was read with
// the document; a list can be read so more than once. fn(element, size)
// hears the size of the element's text too (0 for one read with the document).
template <class T, class F>
void eachOf(const platform::TextSpan& text, std::vector<T>& whole, std::string_view name, uint64_t most, F&& fn) {
  auto give = [&](T&& e, uint64_t size) {
    if constexpr (std::is_invocable_v<F&, T&&, uint64_t>) {
      fn(std::move(e), size);
    } else {
      fn(std::move(e));
    }
  };
  if (text.Empty()) {
    for (const T& e : whole) give(T(e), 0);
    return;
  }
  size_t i = 0;
  platform::json::ForEachElement(text, [&](const platform::TextSpan& element) {
    T e{};
    try {
      platform::json::DecodeInto(platform::json::ReadAtMost(element, most, ""), e);
    } catch (const platform::Error& err) {
      if (!err.Is(platform::ErrInvalidRequestBody)) throw;
      failedAt(err, name, i);
    }
    ++i;
    give(std::move(e), element.Size());
  });
}

// The largest document read whole into memory, only to say what is wrong
// with it when it is not one well-formed JSON object.
constexpr uint64_t kReadWholeAtMost = 64 << 20;

// Reads the document strictly (as json::DecodeInto does), but the long lists
// only as far as to know where they are: `doc` gets everything else, `lists`
// the span of each long list. Lists that are not arrays (null, or a wrong
// type that the reading then refuses) are read with the rest.
void readDocument(const platform::TextSpan& raw, document& doc, longLists& lists) {
  namespace json = platform::json;
  std::string rest;  // the document with its long lists as []
  if (json::StartsWellFormed(raw)) {
    const platform::TextSpan top = json::NextValue(raw);
    if (top.Front() == '{') {
      rest = "{";
      json::ForEachMember(top, [&](std::string_view key, const platform::TextSpan& value) {
        const std::string name = json::KeyText(key);
        platform::TextSpan* list = nullptr;
        if (json::detail::EqualFoldASCII(name, "transactions")) list = &lists.transactions;
        if (json::detail::EqualFoldASCII(name, "simplefinIdentities")) list = &lists.simplefinIdentities;
        if (json::detail::EqualFoldASCII(name, "receipts")) list = &lists.receipts;
        if (rest.size() > 1) rest += ',';
        rest += '"';
        rest += key;
        rest += "\":";
        // The last one given counts, as when read whole.
        if (list && value.Front() == '[') {
          *list = value;
          rest += "[]";
          return;
        }
        if (list) *list = {};
        if (value.Front() != '[') {
          rest += json::ReadAtMost(value, kRecordTextMost, name);
          return;
        }
        // A short list, read whole once none of its elements is too long.
        size_t i = 0;
        json::ForEachElement(value, [&](const platform::TextSpan& element) {
          if (element.Size() > kRecordTextMost) {
            throw platform::Error(platform::ErrInvalidRequestBody,
                                  fmt::format("json: field \"{}[{}]\": longer than {} bytes", name, i, kRecordTextMost));
          }
          ++i;
        });
        rest += value.Read();
      });
      rest += '}';
    }
  }
  if (rest.empty()) {
    // Not one object: the reading says what it is, for a text it can hold.
    lists = {};
    if (raw.Size() > kReadWholeAtMost) {
      throw platform::Error(platform::ErrInvalidRequestBody, "json: the document is not one well-formed JSON object");
    }
    rest = raw.Read();
  }
  platform::json::DecodeInto(rest, doc, {.allow_trailing = true});
}

// Whether a picture's bytes end before the picture does. A picture that
// begins as a camera's or an editor's file of its type does (a JPEG's first
// segment whole and named, a PNG's header chunk, a WebP's RIFF header) must
// go on to that type's end: a JPEG to its end marker, a PNG to its last
// chunk, a WebP to the length its header gives. Other bytes carry no end to
// tell by and are taken as they are, as a receipt is given them.
uint32_t bigEndian(std::string_view b, size_t i, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[i + k]);
  return v;
}

bool jpegCutShort(std::string_view b) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // The first segment: an application segment named by its identifier
  // (JFIF, Exif, Adobe, ICC_PROFILE...), or the tables a bare file begins with.
  if (b.size() < 6) return false;
  const unsigned char first = at(3);
  const size_t firstLength = bigEndian(b, 4, 2);
  if (first >= 0xE0 && first <= 0xEF) {
    const std::string_view id = b.substr(6, std::min<size_t>(b.size() - 6, 16));
    const size_t nul = id.find('\0');
    if (nul == std::string_view::npos || nul < 4 ||
        !std::all_of(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(nul),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) {
      return false;
    }
  } else if (first != 0xDB && first != 0xC4) {
    return false;
  }
  if (firstLength < 2) return false;
  size_t i = 2;  // past the start marker
  for (;;) {
    while (i < b.size() && at(i) != 0xFF) ++i;  // stray bytes between segments
    while (i < b.size() && at(i) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return true;
    const unsigned char marker = at(i++);
    if (marker == 0xD9) return false;
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (i + 2 > b.size()) return true;
    const size_t length = bigEndian(b, i, 2);
    if (length < 2 || i + length > b.size()) return true;
    i += length;
    if (marker != 0xDA) continue;
    // A scan's coded data runs to the first marker that is not a stuffed
    // byte nor a restart.
    for (;;) {
      const void* ff = std::memchr(b.data() + i, 0xFF, b.size() - i);
      if (ff == nullptr) return true;
      i = static_cast<size_t>(static_cast<const char*>(ff) - b.data());
      if (i + 1 >= b.size()) return true;
      const unsigned char next = at(i + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        i += 2;
      } else if (next == 0xFF) {
        ++i;
      } else {
        break;
      }
    }
  }
}

bool pngCutShort(std::string_view b) {
  // The header chunk first, 13 bytes long.
  if (b.size() < 16 || bigEndian(b, 8, 4) != 13 || b.substr(12, 4) != "IHDR") return false;
  for (size_t i = 8;;) {
    if (i + 12 > b.size()) return true;
    const uint64_t length = bigEndian(b, i, 4);
    const bool last = b.substr(i + 4, 4) == "IEND";
    if (length > b.size() - i - 12) return true;
    i += 12 + length;
    if (last) return false;
  }
}

bool pictureCutShort(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\xFF\xD8\xFF"sv)) return jpegCutShort(b);
  if (b.starts_with("\x89PNG\r\n\x1A\n"sv)) return pngCutShort(b);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    uint64_t size = 0;
    for (size_t k = 0; k < 4; ++k) size |= uint64_t{static_cast<unsigned char>(b[4 + k])} << (8 * k);
    return b.size() < 8 + size;
  }
  return false;
}

// A failure of a backup whose records read but do not make a whole book,
// naming the record found wrong ("transaction <id>: ...").
platform::Error damagedRecordError(std::string_view record, const Uuid& id, std::string_view what) {
  return platform::Error(ErrDamagedBackup,
                         fmt::format("{}: {} {}: {}", ErrDamagedBackup.message, record, id.String(), what));
}
[[noreturn]] void damagedRecord(std::string_view record, const Uuid& id, std::string_view what) {
  throw damagedRecordError(record, id, what);
}

// A receipt of a document as the book can hold it: at most as many pictures
// as a receipt takes, each with its data, whole base64 of a picture no
// larger than a picture may be; a fault fails the restore in words that
// name the receipt by its transaction and the picture by its position. A
// picture whose bytes end before the picture does is one the receipt routes
// took as it was given (a camera's JPEG without its end marker, a photo
// half synced): it comes back as it is, and the words that say so go to
// `warn`.
void checkReceipt(const receipts::ExportedReceipt& r, const std::function<void(std::string)>& warn) {
  const auto damaged = [&](std::string_view what) { damagedRecord("receipt for transaction", r.TransactionID, what); };
  if (r.Images.size() > receipts::MaxImages) {
    damaged(fmt::format("{} pictures, more than the {} a receipt holds", r.Images.size(), receipts::MaxImages));
  }
  for (const receipts::ExportedImage& im : r.Images) {
    if (im.Data.empty()) damaged(fmt::format("picture {} has no data", im.Position));
    const auto bytes = platform::Base64StdDecode(im.Data);
    if (!bytes) damaged(fmt::format("picture {} is not base64", im.Position));
    if (bytes->size() > receipts::MaxImageBytes) damaged(fmt::format("picture {} is larger than 5 MB", im.Position));
    if (pictureCutShort(*bytes)) {
      warn(
          fmt::format("receipt for transaction {}: picture {} ends before the picture does; it was restored as it "
                      "was stored",
                      r.TransactionID.String(), im.Position));
    }
  }
}

// The one check of a document's records before anything is written: every
// record's id is listed once in its list, every reference points at a
// record of the document (an account, envelope, stack, transaction or
// reconciliation), and every transfer's two legs cancel, in two accounts.
// A book's own backup always holds so (its references are kept by the
// database, a transfer's legs by the transactions' rules); one that does
// not would come back as a different book, so it is refused, naming the
// first record found wrong. The short lists are checked whole; the
// transactions are given one at a time (`transaction`) and checked with
// what refers to them at the end (`finish`), which throws the first fault
// found: a document that does not read fails as that first, whatever its
// records hold.
class recordCheck {
 public:
  explicit recordCheck(const document& doc) : doc_(doc) {
    onceEach(doc.stacks, "stack", stacks_);
    onceEach(doc.envelopes, "envelope", envelopes_);
    onceEach(doc.accounts, "account", accounts_);
    onceEach(doc.reconciliations, "reconciliation", reconciliations_);
    std::vector<Uuid> unused;
    onceEach(doc.envelopeAllocations, "envelope funding", unused);
    onceEach(doc.envelopeTransfers, "envelope transfer", unused);
    onceEach(doc.budgetLineItems, "budget line", unused);
    onceEach(doc.envelopeAssignmentRules, "rule", unused);
    for (const auto& e : doc.envelopes) {
      if (const auto& stack = e.stackId ? e.stackId : e.boxId) {
        if (!has(stacks_, *stack))
          fail("envelope", e.id, fmt::format("its stack {} is not in the backup", stack->String()));
      }
    }
    for (const auto& a : doc.envelopeAllocations) envelope("envelope funding", a.ID, a.EnvelopeID);
    for (const auto& t : doc.envelopeTransfers) {
      envelope("envelope transfer", t.ID, t.FromEnvelopeID);
      envelope("envelope transfer", t.ID, t.ToEnvelopeID);
    }
    for (const auto& r : doc.reconciliations) account("reconciliation", r.ID, r.AccountID);
    for (const auto& b : doc.budgetLineItems) envelope("budget line", b.ID, b.EnvelopeID);
    for (const auto& r : doc.envelopeAssignmentRules) envelope("rule", r.ID, r.EnvelopeID);
  }

  void receipt(const receipts::ExportedReceipt& r) {
    const auto named = [&](const std::optional<Uuid>& id) {
      if (id && !has(envelopes_, *id)) {
        fail("receipt for transaction", r.TransactionID,
             fmt::format("its envelope {} is not in the backup", id->String()));
      }
    };
    named(r.TaxTipEnvelopeID);
    for (const auto& li : r.LineItems) named(li.EnvelopeID);
    receipts_.push_back(r.TransactionID);
  }

  void transaction(const transactions::HouseholdTransaction& t) {
    account("transaction", t.ID, t.AccountID);
    if (t.EnvelopeAllocations) {
      for (const auto& al : *t.EnvelopeAllocations) {
        if (al.EnvelopeID && !has(envelopes_, *al.EnvelopeID)) {
          fail("transaction", t.ID,
               fmt::format("the envelope {} of its split is not in the backup", al.EnvelopeID->String()));
        }
      }
    }
    if (t.ReconciliationID && !has(reconciliations_, *t.ReconciliationID)) {
      fail("transaction", t.ID,
           fmt::format("its reconciliation {} is not in the backup", t.ReconciliationID->String()));
    }
    transactions_.push_back(t.ID);
    if (t.TransferGroupID) legs_.push_back({*t.TransferGroupID, {t.ID, t.AccountID, t.AmountCents}});
  }

  // The checks that needed every transaction; the number of transfers.
  size_t finish() {
    sortOnce(transactions_, "transaction");
    if (first_) throw *first_;
    for (const auto& a : doc_.accounts) {
      if (a.InitialBalanceTransactionID && !has(transactions_, *a.InitialBalanceTransactionID)) {
        damagedRecord("account", a.ID,
                      fmt::format("its opening balance transaction {} is not in the backup",
                                  a.InitialBalanceTransactionID->String()));
      }
    }
    sortOnce(receipts_, "receipt for transaction");
    if (first_) throw *first_;
    for (const Uuid& t : receipts_) {
      if (!has(transactions_, t)) damagedRecord("receipt for transaction", t, "its transaction is not in the backup");
    }
    std::stable_sort(legs_.begin(), legs_.end(), [](const leg& a, const leg& b) { return a.group < b.group; });
    size_t transfers = 0;
    std::vector<transactions::RestoredTransferLeg> group;
    for (size_t i = 0; i < legs_.size(); ++transfers) {
      const Uuid id = legs_[i].group;
      group.clear();
      for (; i < legs_.size() && legs_[i].group == id; ++i) group.push_back(legs_[i].leg);
      if (transactions::MakesOneTransfer(group)) continue;
      if (group.size() != 2) damagedRecord("transfer", id, fmt::format("it has {} legs, not two", group.size()));
      if (group[0].AccountID == group[1].AccountID) damagedRecord("transfer", id, "both its legs are in one account");
      damagedRecord(
          "transfer", id,
          fmt::format("its legs of {} and {} cents do not cancel", group[0].AmountCents, group[1].AmountCents));
    }
    legs_ = {};
    return transfers;
  }

 private:
  struct leg {
    Uuid group;
    transactions::RestoredTransferLeg leg;
  };
  // Keeps the first fault found; finish() throws it.
  void fail(std::string_view record, const Uuid& id, std::string_view what) {
    if (!first_) first_ = damagedRecordError(record, id, what);
  }
  static bool has(const std::vector<Uuid>& sorted, const Uuid& id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
  }
  // Sorts `ids`, failing on the first listed twice.
  void sortOnce(std::vector<Uuid>& ids, std::string_view record) {
    std::sort(ids.begin(), ids.end());
    if (auto twice = std::adjacent_find(ids.begin(), ids.end()); twice != ids.end()) {
      fail(record, *twice, "listed twice");
    }
  }
  template <class T>
  void onceEach(const std::vector<T>& list, std::string_view record, std::vector<Uuid>& ids) {
    ids.clear();
    for (const T& e : list) {
      if constexpr (requires { e.ID; }) {
        ids.push_back(e.ID);
      } else {
        ids.push_back(e.id);
      }
    }
    sortOnce(ids, record);
  }
  void account(std::string_view record, const Uuid& id, const Uuid& account) {
    if (!has(accounts_, account))
      fail(record, id, fmt::format("its account {} is not in the backup", account.String()));
  }
  void envelope(std::string_view record, const Uuid& id, const Uuid& envelope) {
    if (!has(envelopes_, envelope)) {
      fail(record, id, fmt::format("its envelope {} is not in the backup", envelope.String()));
    }
  }

  const document& doc_;
  std::vector<Uuid> stacks_, envelopes_, accounts_, reconciliations_, transactions_, receipts_;
  std::vector<leg> legs_;
  std::optional<platform::Error> first_;
};

}  // namespace

void Service::RestoreFromJSON(const platform::Context& ctx, Uuid book, Uuid user, const platform::TextSpan& raw,
                              const Progress& report) {
  document doc;
  longLists lists;
  // Every element is read, and the records checked together
  // (recordCheck), before anything is written, so a document that does not
  // read or does not make a whole book changes nothing; the long lists are
  // read again, a batch at a time, as they are restored.
  size_t transactionCount = 0, transferCount = 0;
  // The transactions that later steps name by their document ids (besides
  // those reconciled, which the reconciliations step reads again): only
  // their new ids are kept.
  std::vector<Uuid> named;
  // What comes back other than the document has it, said once the book is whole.
  std::vector<std::string> warnings;
  try {
    readDocument(raw, doc, lists);
    if (doc.app != "Zorvane" || doc.type != "full-export") throw platform::Error(ErrInvalidFile);
    if (doc.stacks.empty()) doc.stacks = std::move(doc.boxes);
    recordCheck check(doc);
    eachOf(lists.simplefinIdentities, doc.simplefinIdentities, "simplefinIdentities", kRecordTextMost,
           [&](simplefin::ExportedIdentity&& i) { named.push_back(i.TransactionID); });
    eachOf(lists.receipts, doc.receipts, "receipts", kReceiptTextMost, [&](receipts::ExportedReceipt&& r) {
      checkReceipt(r, [&](std::string w) { warnings.push_back(std::move(w)); });
      check.receipt(r);
      named.push_back(r.TransactionID);
    });
    eachOf(lists.transactions, doc.transactions, "transactions", kRecordTextMost, [&](transactions::HouseholdTransaction&& t) {
      // A payee as long as the book keeps (as a restore would fail on it later).
      if (transactions::PayeeChars(t.Payee) > transactions::kMaxPayeeChars) {
        failedAt(platform::Error(platform::ErrInvalidRequestBody,
                                 fmt::format("json: field \"payee\": {}", transactions::ErrPayeeTooLong.message)),
                 "transactions", transactionCount);
      }
      ++transactionCount;
      check.transaction(t);
    });
    transferCount = check.finish();
  } catch (const platform::Error& e) {
    if (e.Is(ErrDamagedBackup) || e.Is(ErrInvalidFile)) throw;
    throw platform::Error(ErrInvalidFile, fmt::format("{}: {}", ErrInvalidFile.message, e.Message()));
  }

  const int64_t total = int64_t(
      doc.stacks.size() + doc.envelopes.size() + doc.accounts.size() + doc.envelopeAllocations.size() +
      transactionCount + doc.envelopeTransfers.size() + doc.reconciliations.size() + doc.csvImportProfiles.size() +
      doc.pdfImportProfiles.size() + doc.budgetLineItems.size() + doc.envelopeAssignmentRules.size() + transferCount);
  const diskRoom room(db_, ctx, raw.Size());
  progress p(report, total, room);
  std::map<Uuid, Uuid> stackIDs, envIDs, acctIDs;
  for (const auto& a : doc.accounts) {
    if (a.InitialBalanceTransactionID) named.push_back(*a.InitialBalanceTransactionID);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::set<Uuid> completedReconciliations;
  for (const auto& r : doc.reconciliations) {
    if (r.CompletedAt) completedReconciliations.insert(r.ID);
  }
  // Whether a later step names the transaction: by its id, or as one that
  // its completed reconciliation takes back.
  auto namedLater = [&](const transactions::HouseholdTransaction& t) {
    return std::binary_search(named.begin(), named.end(), t.ID) ||
           (t.Status == "reconciled" && t.ReconciliationID && completedReconciliations.contains(*t.ReconciliationID));
  };
  transactionIDs txnIDs;

  // Stacks: the system stack is the new book's own.
  wrapped("restore stacks", [&] {
    std::map<std::string, Uuid> system;
    for (const auto& s : envelopes_.ListStacks(ctx, book)) {
      if (s.SystemKind) system[*s.SystemKind] = s.ID;
    }
    for (const auto& s : doc.stacks) {
      ctx.Check();
      if (s.SystemKind) {
        if (auto it = system.find(*s.SystemKind); it != system.end()) stackIDs[s.ID] = it->second;
      } else {
        stackIDs[s.ID] = envelopes_.CreateStack(ctx, book, s.Name, s.SortOrder).ID;
      }
      p.step("Restoring stacks");
    }
  });

  wrapped("restore envelopes", [&] {
    std::map<std::string, Uuid> system;
    for (const auto& e : envelopes_.List(ctx, book)) {
      if (e.SystemKind) system[*e.SystemKind] = e.ID;
    }
    for (const auto& e : doc.envelopes) {
      ctx.Check();
      if (e.systemKind) {
        if (auto it = system.find(*e.systemKind); it != system.end()) envIDs[e.id] = it->second;
      } else {
        envelopes::EnvelopeParams ep;
        ep.StackID = lookup(stackIDs, e.stackId ? e.stackId : e.boxId);
        ep.Name = e.name;
        ep.AllowNegative = e.allowNegative;
        const Uuid id = envelopes_.Create(ctx, book, ep).ID;
        if (e.isArchived) envelopes_.SetArchived(ctx, book, id, true);
        envIDs[e.id] = id;
      }
      p.step("Restoring envelopes");
    }
  });

  wrapped("restore accounts", [&] {
    for (const auto& a : doc.accounts) {
      ctx.Check();
      const Uuid id = accounts_.Create(ctx, book, {a.Name, a.Type, a.Institution, a.StatementDay, a.PaymentDay}).ID;
      if (a.IsArchived) accounts_.SetArchived(ctx, book, id, true);
      acctIDs[a.ID] = id;
      p.step("Restoring accounts");
    }
  });

  for (const auto& a : doc.envelopeAllocations) {
    ctx.Check();
    if (auto env = lookup(envIDs, a.EnvelopeID)) {
      wrapped("restore envelope allocation", [&] {
        envelopes_.CreateAllocation(ctx, book, *env, a.AmountCents, a.EffectiveDate.String(), a.Note);
      });
    }
    p.step("Restoring envelope funding");
  }

  // Transactions in batches of kTransactionBatch: each batch commits on its
  // own and advances the progress, so a large book shows it moving. (The
  // book stays hidden until the whole restore is done.)
  std::vector<std::vector<transactions::RestoredTransferLeg>> groups;
  wrapped("restore transactions", [&] {
    ctx.Check();
    // The message counts the document's transactions, restored or not.
    const auto restoring = [&](size_t done) {
      return fmt::format("Restoring transactions ({}/{})", done, transactionCount);
    };
    size_t seen = 0;
    p.say(restoring(0));
    std::map<Uuid, size_t> groupAt;
    std::vector<transactions::HouseholdTransaction> batch;
    batch.reserve(kTransactionBatch);
    auto flush = [&] {
      std::vector<transactions::RestoreParams> rows;
      std::vector<size_t> from;
      for (size_t i = 0; i < batch.size(); ++i) {
        const auto& t = batch[i];
        auto acct = acctIDs.find(t.AccountID);
        if (acct == acctIDs.end()) continue;
        transactions::RestoreParams r;
        r.AccountID = acct->second;
        r.Sources = t.Sources;
        r.Params.Date = t.Date.String();
        if (t.PostedDate) r.Params.PostedDate = t.PostedDate->String();
        r.Params.Payee = t.Payee;
        r.Params.Memo = t.Memo;
        r.Params.AmountCents = t.AmountCents;
        r.Params.Status = t.Status == "reconciled" ? "cleared" : t.Status;
        r.Params.AllowZeroAmount = true;
        if (t.EnvelopeAllocations) {
          for (const auto& al : *t.EnvelopeAllocations) {
            auto env = lookup(envIDs, al.EnvelopeID);
            if (!env) {
              r.Params.Envelopes.clear();
              break;
            }
            r.Params.Envelopes.push_back({*env, al.AmountCents});
          }
        }
        rows.push_back(std::move(r));
        from.push_back(i);
      }
      ctx.Check();
      const auto created = transactions_.CreateRestored(ctx, book, rows);
      for (size_t k = 0; k < created.size(); ++k) {
        const auto& t = batch[from[k]];
        if (namedLater(t)) txnIDs.add(t.ID, created[k].ID);
        if (t.TransferGroupID) {
          auto [it, added] = groupAt.try_emplace(*t.TransferGroupID, groups.size());
          if (added) groups.emplace_back();
          groups[it->second].push_back({created[k].ID, created[k].AccountID, created[k].AmountCents});
        }
      }
      seen += batch.size();
      p.advance(static_cast<int64_t>(batch.size()), restoring(seen));
      batch.clear();
    };
    batchFill fill;
    eachOf(lists.transactions, doc.transactions, "transactions", kRecordTextMost,
           [&](transactions::HouseholdTransaction&& t, uint64_t size) {
             batch.push_back(std::move(t));
             if (fill.full(size)) flush();
           });
    if (!batch.empty()) flush();
    txnIDs.seal();
  });
  // A restore writes the whole book at once: without fresh statistics the
  // planner may read a leg, a register or a report through an index that
  // walks the book until autovacuum next looks (a minute or more on
  // PostgreSQL). Only speed depends on them, so a failure is logged and the
  // restore goes on.
  db::KeepPlannerStatisticsOrWarn(db_, ctx);

  wrapped("restore transfers", [&] {
    ctx.Check();
    for (size_t from = 0; from < groups.size(); from += kTransferGroupsPerLink) {
      const size_t to = std::min(groups.size(), from + kTransferGroupsPerLink);
      transactions_.LinkRestoredTransfers(
          ctx, {groups.begin() + static_cast<std::ptrdiff_t>(from), groups.begin() + static_cast<std::ptrdiff_t>(to)});
    }
    for (size_t i = 0; i < groups.size(); ++i) p.step("Restoring transfers");
    groups = {};
  });

  for (const auto& t : doc.envelopeTransfers) {
    ctx.Check();
    auto fromEnv = lookup(envIDs, t.FromEnvelopeID), toEnv = lookup(envIDs, t.ToEnvelopeID);
    if (fromEnv && toEnv) {
      wrapped("restore envelope transfer", [&] {
        envelopes_.CreateTransferImported(ctx, book, *fromEnv, *toEnv, t.AmountCents, t.Date.String(), t.Note);
      });
    }
    p.step("Restoring envelope transfers");
  }

  wrapped("restore reconciliations", [&] {
    std::vector<reconciliation::ImportedBatchParams> rows;
    std::vector<size_t> from;
    for (size_t i = 0; i < doc.reconciliations.size(); ++i) {
      const auto& r = doc.reconciliations[i];
      auto acct = acctIDs.find(r.AccountID);
      if (acct == acctIDs.end()) continue;
      reconciliation::ImportedBatchParams row;
      row.AccountID = acct->second;
      row.StatementDate = r.StatementDate;
      row.StatementStartDate = r.StatementStartDate.value_or("");
      row.StartingBalanceCents = r.StartingBalanceCents;
      row.StatementEndingBalanceCents = r.StatementEndingBalanceCents;
      row.StartedAt = r.StartedAt;
      row.CompletedAt = r.CompletedAt;
      row.Source = r.Source;
      rows.push_back(std::move(row));
      from.push_back(i);
    }
    ctx.Check();
    const auto created = reconciliation_.CreateImportedBatch(ctx, book, user, rows);
    // A completed reconciliation takes back the transactions that the
    // document marks reconciled under it: the document's transactions are
    // read again for them, and linked a batch at a time.
    std::map<Uuid, Uuid> completed;  // the document's id, the new one
    for (size_t k = 0; k < created.size(); ++k) {
      const auto& r = doc.reconciliations[from[k]];
      if (r.CompletedAt) completed[r.ID] = created[k].ID;
    }
    std::map<Uuid, std::vector<Uuid>> marked;
    size_t pending = 0;
    auto link = [&] {
      std::vector<reconciliation::ImportedLink> links;
      for (auto& [reconciliation, ids] : marked) links.push_back({reconciliation, std::move(ids)});
      marked.clear();
      pending = 0;
      if (links.empty()) return;
      wrapped("link imported reconciliation transactions",
              [&] { reconciliation_.LinkImportedTransactionsBatch(ctx, book, links); });
    };
    if (!completed.empty()) {
      eachOf(lists.transactions, doc.transactions, "transactions", kRecordTextMost, [&](transactions::HouseholdTransaction&& t) {
        if (t.Status != "reconciled" || !t.ReconciliationID) return;
        auto to = completed.find(*t.ReconciliationID);
        auto id = txnIDs.find(t.ID);
        if (to == completed.end() || !id) return;
        marked[to->second].push_back(*id);
        if (++pending == kTransactionBatch) link();
      });
      link();
    }
    for (size_t i = 0; i < doc.reconciliations.size(); ++i) p.step("Restoring reconciliations");
  });

  wrapped("restore import profiles", [&] {
    for (const auto& c : doc.csvImportProfiles) {
      ctx.Check();
      imports_.CreateProfile(ctx, book,
                             {lookup(acctIDs, c.AccountID), c.Name, c.ColumnMapping, c.DateFormat,
                              c.AmountSignConvention});
      p.step("Restoring import profiles");
    }
    for (const auto& pdf : doc.pdfImportProfiles) {
      ctx.Check();
      pdfImports_.CreatePDFProfile(ctx, book, pdf);
      p.step("Restoring import profiles");
    }
  });

  wrapped("restore budget line items", [&] {
    for (const auto& b : doc.budgetLineItems) {
      ctx.Check();
      if (auto env = lookup(envIDs, b.EnvelopeID)) {
        budgets::BudgetLineItemParams bp;
        bp.EnvelopeID = *env;
        bp.Name = b.Name;
        bp.AmountCents = b.AmountCents;
        bp.PeriodValue = b.PeriodValue;
        bp.PeriodUnit = b.PeriodUnit;
        bp.FillValue = b.FillValue;
        bp.FillUnit = b.FillUnit;
        bp.StartDate = b.StartDate;
        bp.EndDate = b.EndDate;
        wrapped("create budget line item", [&] { budgets_.Create(ctx, book, bp); });
      }
      p.step("Restoring budget");
    }
  });

  wrapped("restore assignment rules", [&] {
    for (const auto& r : doc.envelopeAssignmentRules) {
      ctx.Check();
      if (auto env = lookup(envIDs, r.EnvelopeID)) {
        wrapped("create assignment rule", [&] { rules_.Create(ctx, book, r.Pattern, *env); });
      }
      p.step("Restoring rules");
    }
  });

  wrapped("restore initial balance pointers", [&] {
    for (const auto& a : doc.accounts) {
      auto acct = lookup(acctIDs, a.ID);
      auto txn = txnIDs.find(a.InitialBalanceTransactionID);
      if (!acct || !txn) continue;
      accounts_.SetInitialBalanceTransaction(ctx, book, *acct, *txn);
      // The document carries no bank ids: the transaction gets the mark an
      // initial balance carries, when it is one of the account's own.
      transactions_.MarkRestoredInitialBalance(ctx, book, *acct, *txn);
    }
  });

  // Bank ids and receipts go a batch (a receipt with its pictures) at a time.
  if (simplefin_) {
    wrapped("restore simplefin identities", [&] {
      std::vector<simplefin::ExportedIdentity> batch;
      auto flush = [&] {
        if (!batch.empty()) {
          simplefin_->RestoreIdentities(ctx, book, batch, txnIDs.mapOf(batch, [](const simplefin::ExportedIdentity& i) {
            return i.TransactionID;
          }));
        }
        batch.clear();
      };
      batchFill fill;
      eachOf(lists.simplefinIdentities, doc.simplefinIdentities, "simplefinIdentities", kRecordTextMost,
             [&](simplefin::ExportedIdentity&& id, uint64_t size) {
               batch.push_back(std::move(id));
               if (fill.full(size)) {
                 room.check();
                 flush();
               }
             });
      flush();
    });
  }

  if (receipts_) {
    wrapped("restore receipts", [&] {
      eachOf(lists.receipts, doc.receipts, "receipts", kReceiptTextMost, [&](receipts::ExportedReceipt&& r) {
        room.check();
        std::vector<receipts::ExportedReceipt> one;
        one.push_back(std::move(r));
        receipts::DecodePictures(one);
        receipts_->RestoreExported(
            ctx, book, user, one, txnIDs.mapOf(one, [](const receipts::ExportedReceipt& r) { return r.TransactionID; }),
            envIDs);
      });
    });
  }

  // Everything is written: the statistics of each table the book grew are
  // taken now, as the transactions' were above, so that the book's first
  // backup or report is planned for its size, not for the empty tables
  // autovacuum last looked at.
  db::KeepPlannerStatisticsOrWarn(db_, ctx, kRestoredTables);

  if (!warnings.empty()) {
    for (const std::string& w : warnings) {
      platform::DefaultLogger().Warn("restored as stored",
                                     {platform::StrAttr("book", book.String()), platform::StrAttr("what", w)});
    }
    p.say(warnings.size() == 1 ? fmt::format("Restored, with a warning: {}", warnings.front())
                               : fmt::format("Restored, with {} warnings: {} (and {} more, in the server's log)",
                                             warnings.size(), warnings.front(), warnings.size() - 1));
  }
}

// The document's codec, compiled once for the export and the restore.
ZORV_JSON_CODEC_DEFINE(Export);

}  // namespace zorv::export_
