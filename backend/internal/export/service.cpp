#include <chrono>

#include "db/core/joined.hpp"
#include "db/core/tx.hpp"
#include "internal/accounts/repository.hpp"
#include "internal/assignmentrules/repository.hpp"
#include "internal/auth/caller.hpp"
#include "internal/budgets/repository.hpp"
#include "internal/envelopes/repository.hpp"
#include "internal/export/export.hpp"
#include "internal/imports/pdf/store.hpp"
#include "internal/imports/repository.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/receipts/repository.hpp"
#include "internal/reconciliation/repository.hpp"
#include "internal/simplefin/repository.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/repository.hpp"

namespace zorv::export_ {

namespace {

namespace json = platform::json;

// Transactions and bank ids read at a time: what an export holds of them.
constexpr int32_t kPage = 500;

// While a backup's pictures go, those still to be sent are looked at this
// often, so many at a time.
constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr size_t kLookAtMost = 32;

// An array that is always written, `[]` when empty.
template <class T>
void writeList(json::Writer& out, std::string_view key, const std::vector<T>& list) {
  out.Key(key);
  out.BeginArray();
  for (const T& v : list) out.Value(v);
  out.EndArray();
}

// An array that is left out when empty, its elements written as they come:
// the key goes out with the first.
class LaterList {
 public:
  LaterList(json::Writer& out, std::string_view key) : out_(out), key_(key) {}
  template <class T>
  void Add(const T& v) {
    if (!open_) {
      out_.Key(key_);
      out_.BeginArray();
      open_ = true;
    }
    out_.Value(v);
  }
  void End() {
    if (open_) out_.EndArray();
  }

 private:
  json::Writer& out_;
  std::string_view key_;
  bool open_ = false;
};

}  // namespace

// The book's records are read in one read-only transaction, so the document
// is one snapshot of the book: the owning packages' repositories are made
// over it for the export. The short lists are read before anything is
// written, so that the usual failures (a database away or busy) are
// answered whole; the long ones are read a page at a time as the text goes
// out. The receipts' pictures, most of a large document, are read after
// that transaction has ended, each by its id a piece at a time (a picture
// never changes once stored), so a client that takes them slowly holds no
// snapshot and no database connection. Only the records' text can keep the
// transaction open while its client takes it: on SQLite the write-ahead
// log then grows until they are out, on PostgreSQL old row versions wait
// for them.
void Service::Write(const platform::Context& ctx, Uuid book, const std::string& bookName,
                    const std::optional<Settings>& settings, const std::function<void()>& begin, const Sink& sink) {
  json::Writer out([&sink](std::string_view piece) { sink(piece); });
  std::vector<receipts::ExportedReceipt> receiptList;  // with their pictures' ids, not their bytes
  db::InReadTx(db_, ctx, [&](db::Tx& tx) {
    db::Joined joined(tx);
    auto transactions = transactions::NewRepository(joined);
    const std::vector<accounts::Account> accounts =
        storage::Run("list accounts", [&] { return accounts::NewRepository(joined)->List(ctx, book); });
    transactions::ListingPage page = storage::Run("list transactions", [&] {
      return transactions->ListTransactionsByHouseholdPage(ctx, book, std::nullopt, kPage);
    });
    auto envelopes = envelopes::NewRepository(joined);
    const auto stacks = storage::Run("list stacks", [&] { return envelopes->ListStacks(ctx, book); });
    const auto envelopeList = storage::Run("list envelopes", [&] { return envelopes->List(ctx, book); });
    const auto allocations =
        storage::Run("list envelope allocations", [&] { return envelopes->ListAllocations(ctx, book); });
    const auto transfers = storage::Run("list envelope transfers", [&] { return envelopes->ListTransfers(ctx, book); });
    auto reconciliations = reconciliation::NewRepository(joined);
    std::optional<std::vector<reconciliation::Reconciliation>> recs;  // null when the book has none
    for (const accounts::Account& a : accounts) {
      auto list = storage::Run("list reconciliations for account " + a.ID.String(),
                               [&] { return reconciliations->ListByAccount(ctx, book, a.ID); });
      if (list.empty()) continue;
      if (!recs) recs.emplace();
      for (auto& rec : list) recs->push_back(std::move(rec));
    }
    auto imports = imports::NewRepository(joined);
    const auto csvProfiles = storage::Run("list csv import profiles", [&] { return imports->ListProfiles(ctx, book); });
    const auto budgetItems =
        storage::Run("list budget line items", [&] { return budgets::NewRepository(joined)->List(ctx, book); });
    const auto rules =
        storage::Run("list assignment rules", [&] { return assignmentrules::NewRepository(joined)->List(ctx, book); });
    const auto pdfProfiles = storage::Run("list pdf import profiles",
                                          [&] { return imports::NewPDFProfileStore(joined)->ListPDFProfiles(ctx, book); });
    const platform::Timestamp exportedAt = platform::Timestamp::Now();

    begin();
    out.BeginObject();
    out.Member("app", std::string_view("Zorvane"));
    out.Member("type", std::string_view("full-export"));
    out.Member("exportedAt", exportedAt);
    out.Member("name", bookName);
    if (settings) out.Member("settings", *settings);
    writeList(out, "accounts", accounts);
    out.Key("transactions");
    out.BeginArray();
    while (!page.Rows.empty()) {
      for (const transactions::HouseholdTransaction& t : page.Rows) out.Value(t);
      if (page.Rows.size() < static_cast<size_t>(kPage)) break;
      platform::PausePoint("export: page written");
      const transactions::ListingPlace after = *page.Last;
      page = storage::Run("list transactions",
                          [&] { return transactions->ListTransactionsByHouseholdPage(ctx, book, after, kPage); });
    }
    out.EndArray();
    page = {};
    writeList(out, "stacks", stacks);
    writeList(out, "envelopes", envelopeList);
    writeList(out, "envelopeAllocations", allocations);
    writeList(out, "envelopeTransfers", transfers);
    out.Key("reconciliations");
    if (recs) {
      out.Value(*recs);
    } else {
      out.Null();
    }
    writeList(out, "csvImportProfiles", csvProfiles);
    writeList(out, "pdfImportProfiles", pdfProfiles);
    if (!budgetItems.empty()) writeList(out, "budgetLineItems", budgetItems);
    if (!rules.empty()) writeList(out, "envelopeAssignmentRules", rules);
    if (simplefin_) {
      auto bank = simplefin::NewRepository(joined);
      LaterList ids(out, "simplefinIdentities");
      std::optional<simplefin::SyncedIdentity> after;
      for (;;) {
        const auto rows = storage::Run("list simplefin identities", [&] {
          return bank->ListIdentitiesPage(ctx, book, after ? &*after : nullptr, kPage);
        });
        for (const auto& id : rows) {
          ids.Add(simplefin::ExportedIdentity{id.TransactionID, id.SfinAccountID, id.SfinID, id.Pending});
        }
        if (rows.size() < static_cast<size_t>(kPage)) break;
        after = rows.back();
      }
      ids.End();
    }
    if (receipts_) {
      storage::Run("list receipts", [&] {
        receipts::NewRepository(joined)->ForEachForExport(
            ctx, book, [&](receipts::ExportedReceipt& r) { receiptList.push_back(std::move(r)); });
      });
    }
  });
  if (!receiptList.empty()) {
    platform::PausePoint("export: records read");
    auto pictures = receipts::NewRepository(db_);
    // The pictures still to send, in order. A picture never changes once
    // stored, but one may be deleted while a slow client takes the ones
    // before it: while they go, those still to come are looked at
    // (kLookAtMost a time, at most every kLookEvery), so that a backup that
    // can no longer be whole is cut then, not once its reader reaches the
    // picture (hours later on a slow link).
    std::vector<Uuid> toSend;
    for (const receipts::ExportedReceipt& r : receiptList) {
      for (const receipts::ExportedImage& im : r.Images) toSend.push_back(im.ID);
    }
    size_t next = 0, lookFrom = 0;
    auto lookedAt = std::chrono::steady_clock::now();
    const auto lookAhead = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now - lookedAt < kLookEvery) return;
      lookedAt = now;
      if (lookFrom < next || lookFrom >= toSend.size()) lookFrom = next;
      for (size_t k = lookFrom; k < toSend.size() && k < lookFrom + kLookAtMost; ++k) {
        if (!pictures->ImageStored(ctx, book, toSend[k])) {
          throw platform::Error(receipts::ErrNotFound, "a receipt picture still to be sent was deleted");
        }
      }
      lookFrom += kLookAtMost;
    };
    LaterList list(out, "receipts");
    for (receipts::ExportedReceipt& r : receiptList) {
      for (receipts::ExportedImage& im : r.Images) {
        im.ReadBase64 = [&, id = im.ID](const std::function<void(std::string_view)>& put) {
          ++next;
          storage::Run("read receipt picture", [&] {
            pictures->ReadImageBase64(ctx, book, id, [&](std::string_view piece) {
              put(piece);
              lookAhead();
            });
          });
        };
      }
      list.Add(r);
      r = {};  // what it held goes as it is written
    }
    list.End();
  }
  out.EndObject();
  out.Flush();
  sink("\n");
}

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &platform::WriteInternalError);
  routes.Get("/settings/export", &Handler::exportAll);
}

// The document is held whole where answers wait for their clients, as far
// as its household's share of that room (and the disk) holds it: an answer
// held whole is read at the database's speed, its snapshot and database
// connection ending in seconds whatever its client's pace, goes with its
// length, and a failure while it is read is answered as itself. The rest
// of a larger one goes on at its client's pace (chunked), its pictures read
// as the client takes them, holding no snapshot (Service::Write). It is
// never refused for its size.
void Handler::exportAll(platform::ResponseWriter& w, platform::Request& r) {
  const auth::AuthenticatedUser& who = auth::RequireUser(r);
  if (!who.IsAdmin()) return platform::WriteError(w, 403, "this action requires an administrator");
  const std::string name = bookName_(r.ctx, who.HouseholdID, who.BookID);
  std::optional<Settings> settings;
  if (autoReconcile_) settings = Settings{autoReconcile_(r.ctx, who.HouseholdID, who.BookID)};
  w.HoldWhole();
  try {
    svc_.Write(
        r.ctx, who.BookID, name, settings, [&w] { platform::WriteJSON(w, 200, nullptr); },
        [&w](std::string_view piece) { w.Write(piece); });
  } catch (const platform::Error& e) {
    // A picture deleted after the records were read: this backup cannot be
    // whole; the next one will be. One whose answer has begun is cut as
    // soon as that is seen, its client left a download visibly short.
    if (!e.Is(receipts::ErrNotFound)) throw;
    platform::DefaultLogger().Warn("backup cut: a receipt picture was deleted while it was being downloaded",
                                   {platform::RequestIDLogAttr(r), platform::StrAttr("error", e.Message())});
    if (!w.Discard()) throw platform::AbortHandler{.at_once = true};
    platform::WriteError(w, 409, "a receipt picture was deleted while this backup was being written; download it again");
  }
  platform::ReleaseSpareMemorySoon();  // what the pages and pictures took
}

}  // namespace zorv::export_
