// Sync runs and the recording of bank transactions: each bank transaction of
// a linked account becomes one book transaction, exactly once; the rows of an
// account that is not linked are held until it is.

#include <algorithm>
#include <unordered_set>

#include "internal/accounts/service.hpp"
#include "internal/jobs/jobs.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/plain_text.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/simplefin/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::simplefin {

namespace {

constexpr auto kMinGap = std::chrono::seconds(60);
constexpr auto kDay = std::chrono::hours(24);
// The last second of year 9999: a later bank time cannot be a date here.
constexpr int64_t kLastSecond = 253402300799;
const Date kLastDay = Timestamp::FromUnixSeconds(kLastSecond).UTCDate();
// New rows are written this many at a time, each with its identity.
constexpr size_t kRowsAtOnce = 100;
// How often the ends of runs the database did not take are tried again.
constexpr auto kRecordEndsEvery = std::chrono::seconds(2);

// A failure of the database itself, which every later write of the run
// would meet as well: it stops the run. A busy database may serve the next
// write, so it does not.
bool stopsTheRun(const platform::Error& e) { return !e.Is(platform::ErrBusy) && platform::StorageWordsOf(e); }

Date dayOf(int64_t unixSeconds) { return Timestamp::FromUnixSeconds(unixSeconds).UTCDate(); }

int daysApart(Date a, Date b) { return std::abs(a - b); }

// A new question of the review, of `kind`, about `transaction`.
ReviewItem NewReviewItem(Uuid book, Uuid run, std::string_view kind, Uuid transaction) {
  ReviewItem it;
  it.BookID = book;
  it.RunID = run;
  it.Kind = std::string(kind);
  it.TransactionID = transaction;
  return it;
}

ReportedVersion reportedVersion(const transactions::SyncedParams& p) {
  ReportedVersion v;
  v.Date = p.Date.String();
  if (p.PostedDate) v.PostedDate = p.PostedDate->String();
  v.AmountCents = p.AmountCents;
  v.Description = p.Payee;
  v.Memo = p.Memo;
  v.Pending = p.Pending;
  return v;
}

// Whether the bank reports a line a member deleted as it stood then.
bool asDeleted(const DeletedLine& d, const transactions::SyncedParams& p) {
  return d.Date == p.Date && d.PostedDate == p.PostedDate && d.AmountCents == p.AmountCents &&
         d.Description == p.Payee && d.Pending == p.Pending;
}

bool unchanged(const transactions::Transaction& t, const transactions::SyncedParams& p) {
  const bool statusMatches =
      t.Status == transactions::kStatusReconciled || (t.Status == transactions::kStatusPending) == p.Pending;
  return t.Date == p.Date && t.AmountCents == p.AmountCents && t.Payee == p.Payee && t.PostedDate == p.PostedDate &&
         t.Memo == keptMemo(t, p.Memo) && statusMatches;
}

// A hold settles within this many days of the day it was made (a hotel's at
// the stay's end, a fuel pump's or a restaurant's the next days).
constexpr int kSettleDays = 7;

// Whether a reported row is the line recorded under its bank id, reported
// again (settled, renamed, its amount corrected) rather than another line
// the bank gave that id: of the line's days (a hold's posting from the day
// before it to kSettleDays after, else within a bank's posting lag), and of
// its amount or its payee.
bool stillTheLine(const transactions::Transaction& t, const transactions::SyncedParams& p) {
  bool days = transactions::SameBankLineDays(t.Date, t.PostedDate, p.Date, p.PostedDate);
  if (t.Status == transactions::kStatusPending) {
    days = days || (p.Date >= t.Date - 1 && std::min(p.Date, p.PostedDate.value_or(p.Date)) <= t.Date + kSettleDays);
  }
  return days && (t.AmountCents == p.AmountCents || SamePayee(t.Payee, p.Payee));
}

// The words of a payee that may name its merchant: letters and digits,
// upper-cased, of three characters or more, not all digits, and not a term
// of the card or payment itself.
std::vector<std::string> payeeWords(std::string_view payee) {
  static const std::unordered_set<std::string_view> kTerms{
      "POS",       "PURCHASE", "DEBIT", "CREDIT", "CARD", "PENDING", "AUTH", "PREAUTH", "CHECKCARD",
      "RECURRING", "PAYMENT",  "ACH",   "VISA",   "THE",  "AND",     "WWW",  "COM"};
  std::vector<std::string> out;
  std::string word;
  auto end = [&] {
    const bool digits = std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c); });
    if (word.size() >= 3 && !digits && !kTerms.contains(word)) out.push_back(word);
    word.clear();
  };
  for (unsigned char c : payee) {
    if (std::isalnum(c)) {
      word += static_cast<char>(std::toupper(c));
    } else {
      end();
    }
  }
  end();
  return out;
}

std::string folded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// Cents as the messages write them: "-60.00".
std::string money(int64_t cents) {
  const uint64_t whole = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const std::string part = std::to_string(whole % 100);
  return std::string(cents < 0 ? "-" : "") + std::to_string(whole / 100) + "." + (part.size() < 2 ? "0" : "") + part;
}

// The error of a failed account recording, carrying the counts reached.
[[noreturn]] void failAccount(const accountCounts& counts) {
  platform::Error e = platform::Error::FromCurrent(std::current_exception());
  throw std::move(e).WithPayload(counts);
}

}  // namespace

bool SamePayee(std::string_view a, std::string_view b) {
  const auto wa = payeeWords(a), wb = payeeWords(b);
  if (wa.empty() || wb.empty()) return !folded(a).empty() && folded(a) == folded(b);
  auto shared = [&](const std::string& w) { return std::find(wb.begin(), wb.end(), w) != wb.end(); };
  // A first word both share may name a family of payees (a payment
  // service before each merchant's name): when both name more, it alone is
  // no match.
  const bool family = wa.size() > 1 && wb.size() > 1 && wa.front() == wb.front();
  return std::any_of(wa.begin() + (family ? 1 : 0), wa.end(), shared);
}

std::optional<std::string> keptMemo(const transactions::Transaction& t, const std::optional<std::string>& bank) {
  if (t.Memo && !t.Memo->empty()) return t.Memo;
  return bank;
}

// What one recording reads once: the identities of the reported account's
// SimpleFIN id with their transactions, kept current as rows are recorded, so
// an unchanged row costs no statement.
struct Service::recordCache {
  std::unordered_map<std::string, SyncedIdentity> bySfin;
  std::unordered_set<std::string> pending;  // the bank ids of bySfin whose identity is pending
  std::unordered_map<Uuid, transactions::Transaction> txns;
  // The lines of the account a new row may be the bank line of, when the
  // screening could not tell surely: asked in the review once it is written.
  std::unordered_map<std::string, std::vector<Uuid>> doubts;  // by the row's bank id
  std::unordered_map<Uuid, std::vector<Uuid>> doubtsOf;       // by the transaction written for it
  std::unordered_map<Uuid, std::string> sfinOf;               // the bank id of each identity of bySfin
  // The lines a statement file brought in: their own day and words stand
  // when the bank reports them.
  std::unordered_set<Uuid> fromFile;
  std::unordered_set<std::string> reported;  // the bank ids of the rows recorded
  // The rows moved off a bank id whose line is of their amount and payee
  // (a monthly charge under one id, or the line re-dated): the line, asked
  // about once the row is written.
  std::unordered_map<std::string, Uuid> reused;
  // The lines of the account a member deleted, by bank id; of those the bank
  // reports changed, the bank ids, then the transactions written for them.
  std::unordered_map<std::string, DeletedLine> deleted;
  std::unordered_set<std::string> returned;
  std::unordered_map<Uuid, DeletedLine> returnedOf;

  void load(const Context& ctx, Repository& repo, Uuid book, const ReportedAccount& a) {
    for (auto& l : repo.ListSyncedTransactions(ctx, book, a.SfinID)) {
      putIdentity(l.Identity.SfinID, l.Identity);
      if (l.FromFile) fromFile.insert(l.Line.ID);
      txns.emplace(l.Line.ID, std::move(l.Line));
    }
    for (auto& d : repo.ListDeletedLines(ctx, book, a.SfinID)) deleted.emplace(d.SfinID, std::move(d));
  }
  std::optional<transactions::Transaction> find(const Context& ctx, transactions::Service& tx, Uuid book, Uuid id) {
    if (auto it = txns.find(id); it != txns.end()) return it->second;
    try {
      auto t = tx.Get(ctx, book, id);
      txns.emplace(id, t);
      return t;
    } catch (const platform::Error& e) {
      if (e.Is(transactions::ErrNotFound)) return std::nullopt;
      throw;
    }
  }
  // A line taken out of the book.
  void forget(Uuid transaction) {
    if (auto s = sfinOf.find(transaction); s != sfinOf.end()) {
      bySfin.erase(s->second);
      pending.erase(s->second);
      sfinOf.erase(s);
    }
    txns.erase(transaction);
  }
  // The bank id of a transaction that carries one.
  [[nodiscard]] const std::string& txnSfin(Uuid transaction) const { return sfinOf.at(transaction); }
  // `rows`, each under the bank id of its own line: a bank that gives an
  // id it used for an earlier line to a new one (the earlier one past the
  // window it reports) never has the earlier line rewritten into the new
  // one; the new one goes under the id with "#n", the first n not taken by
  // another line, as two lines of one report under one id do.
  std::vector<syncRow> ownIDs(const Context& ctx, transactions::Service& tx, Uuid book,
                              const std::vector<syncRow>& rows) {
    std::vector<syncRow> out = rows;
    std::unordered_set<std::string> used;
    for (syncRow& r : out) {
      const std::string base = r.sfinID;
      std::optional<Uuid> alike;  // the first line passed over of the row's amount and payee
      for (int n = 1;; ++n) {
        std::string id = n == 1 ? base : base + "#" + std::to_string(n);
        if (used.contains(id)) continue;
        const auto identity = bySfin.find(id);
        std::optional<transactions::Transaction> line;
        if (identity != bySfin.end()) line = find(ctx, tx, book, identity->second.TransactionID);
        if (!line || stillTheLine(*line, r.params)) {
          if (!line && alike) reused.emplace(id, *alike);
          r.sfinID = std::move(id);
          break;
        }
        if (!alike && line->AmountCents == r.params.AmountCents && SamePayee(line->Payee, r.params.Payee)) {
          alike = line->ID;
        }
      }
      used.insert(r.sfinID);
    }
    return out;
  }
  void putIdentity(const std::string& oldSfin, const SyncedIdentity& id) {
    if (oldSfin != id.SfinID) {
      bySfin.erase(oldSfin);
      pending.erase(oldSfin);
    }
    bySfin[id.SfinID] = id;
    sfinOf[id.TransactionID] = id.SfinID;
    if (id.Pending) {
      pending.insert(id.SfinID);
    } else {
      pending.erase(id.SfinID);
    }
  }
};

// Which line of the account each new row of a recording is, when it is one
// already: the one screening of "the same bank line" for rows of the feed,
// made for all the new rows of a recording at once (transactions::
// PairBankLines), so the order the bank lists them in decides nothing.
//  - A line the account holds from a statement file, or under another bank
//    record of the account (renumbered, or linked again), is the row's line
//    when it carries the row's bank id; else the rows and the lines of one
//    amount whose days lie within a bank's posting lag are paired nearest
//    day first (the payee's wording aside). Only a line known to be a bank's
//    is taken surely; any other so near (a hand-entered one, or one of
//    several alike) is asked about.
//  - A pending line the bank no longer reports gives way to a posted row of
//    the same payee and sign made from its day to kSettleDays after (a tip
//    added, a hold settled for another amount or days later): holds and
//    postings are paired one to one, the same amount nearest day first;
//    where two fit one equally, the review asks.
struct Service::lineScreen {
  enum class Kind { kNone, kSure, kDoubtful };
  struct Match {
    Kind kind = Kind::kNone;
    Uuid line;
    std::vector<Uuid> doubtful;
  };

  std::unordered_set<Uuid> claimed;
  std::unordered_map<std::string, Match> same;     // by the row's bank id
  std::unordered_map<std::string, Match> settles;  // by the posted row's bank id
  std::unordered_set<Uuid> known;                  // the lines the screening has seen

  // The account's lines that `rows` (not empty) may be, by their days: no
  // transfer leg, none under the reported account's own bank record; by
  // date, then the oldest first.
  static std::vector<LineCandidate> linesNear(const Context& ctx, Repository& repo, Uuid book,
                                              const ReportedAccount& a, const std::vector<const syncRow*>& rows) {
    Date first = rows.front()->params.Date, last = first;
    for (const syncRow* r : rows) {
      for (const std::optional<Date>& d : {std::optional<Date>(r->params.Date), r->params.PostedDate}) {
        if (!d) continue;
        first = std::min(first, *d);
        last = std::max(last, *d);
      }
    }
    auto lines = repo.ListTwinCandidates(ctx, book, *a.AccountID, a.SfinID, first - transactions::kPostingLagDays,
                                         last + transactions::kPostingLagDays);
    std::sort(lines.begin(), lines.end(), [](const LineCandidate& x, const LineCandidate& y) {
      return std::tie(x.Date, x.CreatedAt, x.ID) < std::tie(y.Date, y.CreatedAt, y.ID);
    });
    return lines;
  }

  // Fills `same` for `rows`: a line under another bank record carrying the
  // row's bank id, else the rows and `lines` paired by amount and day. Of
  // the rows in `posting` (a hold posted under its own id, with the hold's
  // payee), only a line of that payee.
  void pairRows(const std::vector<const syncRow*>& rows, const std::vector<LineCandidate>& lines,
                const std::unordered_map<std::string_view, std::string>& posting) {
    std::unordered_map<std::string_view, size_t> byOtherID;
    std::unordered_map<int64_t, std::vector<size_t>> byAmount;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].OtherSfinID) byOtherID.emplace(*lines[i].OtherSfinID, i);
      byAmount[lines[i].AmountCents].push_back(i);
    }
    std::vector<bool> taken(lines.size());
    std::vector<const syncRow*> open;
    for (const syncRow* r : rows) {
      if (auto it = byOtherID.find(r->sfinID); it != byOtherID.end() && !taken[it->second]) {
        taken[it->second] = true;
        same[r->sfinID] = Match{Kind::kSure, lines[it->second].ID, {}};
        continue;
      }
      open.push_back(r);
    }
    std::vector<transactions::BankLinePair<int>> pairs;
    for (size_t i = 0; i < open.size(); ++i) {
      const transactions::SyncedParams& p = open[i]->params;
      const auto it = byAmount.find(p.AmountCents);
      if (it == byAmount.end()) continue;
      const auto hold = posting.find(open[i]->sfinID);
      for (size_t l : it->second) {
        const LineCandidate& c = lines[l];
        if (taken[l] || !transactions::SameBankLineDays(c.Date, c.PostedDate, p.Date, p.PostedDate)) continue;
        // A posted hold's line is one of its payee's.
        if (hold != posting.end() && !SamePayee(c.Payee, p.Payee) && !SamePayee(c.Payee, hold->second)) continue;
        pairs.push_back({i, l, transactions::BankLineGap(c.Date, c.PostedDate, p.Date, p.PostedDate)});
      }
    }
    const auto picks = transactions::PairBankLines(
        open.size(), lines.size(), std::move(pairs),
        [&](size_t x, size_t y) {
          return open[x]->params.Date == open[y]->params.Date &&
                 open[x]->params.PostedDate == open[y]->params.PostedDate;
        },
        [&](size_t x, size_t y) {
          return lines[x].Date == lines[y].Date && lines[x].PostedDate == lines[y].PostedDate;
        });
    for (size_t i = 0; i < open.size(); ++i) {
      Match m;
      if (picks[i].Line) {
        const LineCandidate& c = lines[*picks[i].Line];
        // Only a line known to be a bank's (from a file, or under another
        // bank record) is sure; a statement's lines are posted ones, so a
        // pending row near one may be a newer line of the amount: asked.
        if (c.OtherSfinID || (c.FromFile && !open[i]->params.Pending)) {
          m = Match{Kind::kSure, c.ID, {}};
        } else {
          m = Match{Kind::kDoubtful, {}, {c.ID}};
        }
      } else if (!picks[i].Doubtful.empty()) {
        m.kind = Kind::kDoubtful;
        for (size_t l : picks[i].Doubtful) m.doubtful.push_back(lines[l].ID);
      }
      if (m.kind != Kind::kNone) same[open[i]->sfinID] = std::move(m);
    }
  }

  // Inside the write of new rows, under the account's lock: the lines of a
  // statement file that a commit brought into the account since the
  // screening (another member's import while this sync records), paired with
  // the rows as the screening pairs them. Answers the rows that are such a
  // line, with their lines.
  std::vector<std::pair<const syncRow*, Uuid>> lateFileLines(const Context& ctx, Repository& repo, Uuid book,
                                                             const ReportedAccount& a,
                                                             const std::vector<const syncRow*>& rows) {
    std::vector<std::pair<const syncRow*, Uuid>> out;
    std::vector<const syncRow*> posted;
    for (const syncRow* r : rows) {
      if (!r->params.Pending) posted.push_back(r);
    }
    if (posted.empty()) return out;
    auto lines = linesNear(ctx, repo, book, a, posted);
    std::erase_if(lines, [&](const LineCandidate& c) { return !c.FromFile || known.contains(c.ID); });
    if (lines.empty()) return out;
    for (const LineCandidate& c : lines) known.insert(c.ID);
    for (const syncRow* r : posted) same.erase(r->sfinID);
    pairRows(posted, lines, {});
    for (const syncRow* r : posted) {
      if (const Match m = sameLine(*r); m.kind == Kind::kSure) out.emplace_back(r, m.line);
    }
    return out;
  }

  void load(const Context& ctx, Repository& repo, transactions::Service& tx, Uuid book, const ReportedAccount& a,
            const std::vector<syncRow>& rows, recordCache& cache) {
    std::unordered_set<std::string_view> reported;
    std::vector<const syncRow*> fresh;  // rows without an identity, each bank id once
    std::unordered_set<std::string_view> freshIDs;
    // Of the rows that post a hold under its own id for another amount, the
    // hold's payee: a file may hold the posted line (the tip, the final
    // amount), which the hold then gives way to.
    std::unordered_map<std::string_view, std::string> posting;
    for (const syncRow& r : rows) {
      reported.insert(r.sfinID);
      if (const auto id = cache.bySfin.find(r.sfinID); id != cache.bySfin.end()) {
        if (!id->second.Pending || r.params.Pending || freshIDs.contains(r.sfinID)) continue;
        const auto held = cache.find(ctx, tx, book, id->second.TransactionID);
        if (!held || held->Status != transactions::kStatusPending || held->AmountCents == r.params.AmountCents) {
          continue;
        }
        posting.emplace(r.sfinID, held->Payee);
      }
      if (!freshIDs.insert(r.sfinID).second) continue;
      fresh.push_back(&r);
    }
    if (fresh.empty()) return;
    const std::vector<LineCandidate> lines = linesNear(ctx, repo, book, a, fresh);
    for (const LineCandidate& c : lines) known.insert(c.ID);
    pairRows(fresh, lines, posting);

    // The pending lines the bank stopped reporting, and the posted rows that may settle them.
    std::vector<const syncRow*> posted;
    for (const syncRow* r : fresh) {
      if (!r->params.Pending && !posting.contains(r->sfinID)) posted.push_back(r);
    }
    std::vector<transactions::Transaction> holds;
    for (const std::string& sfin : cache.pending) {
      if (reported.contains(sfin)) continue;
      auto held = cache.find(ctx, tx, book, cache.bySfin.at(sfin).TransactionID);
      if (held && held->Status == transactions::kStatusPending) holds.push_back(std::move(*held));
    }
    // The holds of the account under another bank record (a bridge replaced:
    // a new record with new ids), which no other record reports into the
    // account now, unless a row is that hold itself.
    if (!posted.empty()) {
      Date first = posted.front()->params.Date, last = first;
      for (const syncRow* r : posted) {
        first = std::min({first, r->params.Date, r->params.PostedDate.value_or(r->params.Date)});
        last = std::max(last, r->params.Date);
      }
      std::unordered_set<Uuid> taken;
      for (const auto& [sfin, m] : same) {
        if (m.kind == Kind::kSure) taken.insert(m.line);
      }
      for (const LineCandidate& c :
           repo.ListTwinCandidates(ctx, book, *a.AccountID, a.SfinID, first - kSettleDays, last + 1)) {
        if (!c.OtherSfinID || c.Status != transactions::kStatusPending || taken.contains(c.ID)) continue;
        if (auto held = cache.find(ctx, tx, book, c.ID)) holds.push_back(std::move(*held));
      }
    }
    if (holds.empty()) return;
    std::sort(holds.begin(), holds.end(), [](const transactions::Transaction& x, const transactions::Transaction& y) {
      return std::tie(x.Date, x.CreatedAt, x.ID) < std::tie(y.Date, y.CreatedAt, y.ID);
    });
    // The same amount, nearest day first, before any other amount: those
    // fit alike, whatever their days.
    using Fit = std::pair<int, int>;
    std::vector<transactions::BankLinePair<Fit>> fits;
    for (size_t i = 0; i < posted.size(); ++i) {
      const transactions::SyncedParams& p = posted[i]->params;
      const Date made = std::min(p.Date, p.PostedDate.value_or(p.Date));
      for (size_t h = 0; h < holds.size(); ++h) {
        const transactions::Transaction& held = holds[h];
        if ((p.AmountCents < 0) != (held.AmountCents < 0) || p.Date < held.Date - 1 || made > held.Date + kSettleDays ||
            !SamePayee(p.Payee, held.Payee)) {
          continue;
        }
        fits.push_back({i, h, p.AmountCents == held.AmountCents ? Fit{0, std::abs(made - held.Date)} : Fit{1, 0}});
      }
    }
    const auto settled = transactions::PairBankLines(
        posted.size(), holds.size(), std::move(fits),
        [&](size_t x, size_t y) {
          const auto &px = posted[x]->params, &py = posted[y]->params;
          return px.AmountCents == py.AmountCents && px.Date == py.Date && px.PostedDate == py.PostedDate &&
                 folded(px.Payee) == folded(py.Payee);
        },
        [&](size_t x, size_t y) {
          return holds[x].AmountCents == holds[y].AmountCents && holds[x].Date == holds[y].Date &&
                 folded(holds[x].Payee) == folded(holds[y].Payee);
        });
    for (size_t i = 0; i < posted.size(); ++i) {
      Match m;
      if (settled[i].Line) {
        m = Match{Kind::kSure, holds[*settled[i].Line].ID, {}};
      } else if (!settled[i].Doubtful.empty()) {
        m.kind = Kind::kDoubtful;
        for (size_t h : settled[i].Doubtful) m.doubtful.push_back(holds[h].ID);
      } else {
        continue;
      }
      settles[posted[i]->sfinID] = std::move(m);
    }
  }

  // The pending line the posted row settles.
  Match settled(const syncRow& row) { return take(settles, row); }

  // The line of a statement file or another bank record the row is.
  Match sameLine(const syncRow& row) { return take(same, row); }

 private:
  // The row's match, of the lines no other step has claimed meanwhile.
  Match take(std::unordered_map<std::string, Match>& of, const syncRow& row) {
    const auto it = of.find(row.sfinID);
    if (it == of.end()) return {};
    Match m = std::move(it->second);
    of.erase(it);
    if (m.kind == Kind::kSure) {
      if (claimed.insert(m.line).second) return m;
      return {};
    }
    std::erase_if(m.doubtful, [&](const Uuid& id) { return claimed.contains(id); });
    if (m.doubtful.empty()) return {};
    return m;
  }
};

converted convertTransactions(const std::vector<PayloadTransaction>& txns, Date today) {
  converted out;
  out.rows.reserve(txns.size());
  std::unordered_map<std::string, std::vector<size_t>> byID;  // rows by the bank's id
  for (const PayloadTransaction& t : txns) {
    if (t.ID.empty() || t.Posted > kLastSecond || t.TransactedAt > kLastSecond) {
      ++out.refused;
      continue;
    }
    int64_t cents = 0;
    try {
      cents = ParseCents(t.Amount);
    } catch (const platform::Error& e) {
      ++out.refused;
      if (e.Payload<AmountOutOfRange>()) ++out.beyond;
      continue;
    }
    if (!platform::AmountInRange(cents)) {
      ++out.refused;
      ++out.beyond;
      continue;
    }
    if (cents == 0) {
      ++out.refused;
      ++out.zero;
      continue;
    }
    syncRow r;
    r.sfinID = t.ID;
    if (t.Posted > 0) r.params.PostedDate = dayOf(t.Posted);
    r.params.Date = t.TransactedAt > 0 ? dayOf(t.TransactedAt) : r.params.PostedDate.value_or(today);
    r.params.Payee = transactions::ShortenedPayee(!t.Payee.empty()     ? t.Payee
                                                  : !t.Description.empty() ? t.Description
                                                                           : "(no description)");
    if (!t.Memo.empty()) {
      r.params.Memo = t.Memo;
    } else if (!t.Payee.empty() && !t.Description.empty() && t.Payee != t.Description) {
      r.params.Memo = t.Description;
    }
    r.params.AmountCents = cents;
    r.params.Pending = t.Pending || t.Posted == 0;
    // A bank that gives one id to two different lines: both are kept, the
    // later under the id with "#n" (in the bank's order, so each report
    // names them alike); the same line listed twice is one.
    auto& same = byID[r.sfinID];
    if (!same.empty()) {
      const auto alike = [&](size_t k) { return out.rows[k].params == r.params; };
      if (std::any_of(same.begin(), same.end(), alike)) continue;
      r.sfinID += "#" + std::to_string(same.size() + 1);
    }
    same.push_back(out.rows.size());
    out.rows.push_back(std::move(r));
  }
  return out;
}

std::string refusalMessage(const accountCounts& c) {
  const int32_t r = c.refused - c.zero - c.beyond;
  const int32_t b = c.beyond;
  const int32_t z = c.zero;
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  if (r > 0) add(std::to_string(r) + " transaction(s) were refused because their amounts weren't whole cents");
  if (b > 0) {
    add(std::to_string(b) +
        " transaction(s) were refused because their amounts weren't within the amounts this server records");
  }
  if (z > 0) {
    add(std::to_string(z) + " zero-amount transaction(s) were skipped" +
        (out.empty() ? " (the app records no zero amounts)" : ""));
  }
  return out;
}

std::optional<std::string> unreadableBalance(const PayloadAccount& p) {
  if (p.Balance.empty()) return std::nullopt;
  try {
    (void)ParseCents(p.Balance);
    return std::nullopt;
  } catch (const platform::Error&) {
    return "the bank's balance " + platform::Quote(p.Balance.substr(0, 40)) +
           " could not be read as an amount of whole cents, so the account's balance is not set from it";
  }
}

std::optional<TxnRef> PendingReid(const TxnRef& posted, std::vector<TxnRef> candidates) {
  std::erase_if(candidates, [&](const TxnRef& c) {
    return !c.Pending || c.AmountCents != posted.AmountCents || daysApart(c.Date, posted.Date) >= 4;
  });
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [&](const TxnRef& a, const TxnRef& b) {
    const int da = daysApart(a.Date, posted.Date), db = daysApart(b.Date, posted.Date);
    return da != db ? da < db : a.Date < b.Date;
  });
  return candidates.front();
}

// ---- runs ----

SyncStarted Service::StartSync(const Context& ctx, const auth::AuthenticatedUser& user) {
  const Uuid book = user.BookID;
  const simplefin::Connection c = repo_->GetConnectionByBook(ctx, book);
  if (c.Status == "unauthorized") throw platform::Error(ErrUnauthorized);
  std::string access = accessURL(ctx, c);
  {
    std::lock_guard lock(mu_);
    if (running_.contains(book)) throw platform::Error(ErrSyncRunning);
    const Timestamp now = clock_();
    if (auto last = lastStart_.find(book); last != lastStart_.end() && now - last->second < kMinGap) {
      throw SyncTooSoonError(std::chrono::duration_cast<std::chrono::microseconds>(kMinGap) - (now - last->second));
    }
    running_.insert(book);
    lastStart_[book] = clock_();
  }
  // An earlier run's end the database did not take goes in first, so the
  // new run is never the only one of the book that ended.
  recordKeptEnds();
  SyncRun run;
  try {
    run = repo_->CreateRun(ctx, book, c.ID, user.ID);
  } catch (...) {
    clearRunning(book);
    throw;
  }
  Uuid job;
  try {
    job = jobs_.Start(user.ID,
                      [this, c, access = std::move(access), run](
                          const Context& jctx, const jobs::Report& report) -> std::optional<std::string> {
                        struct Clear {
                          Service* s;
                          Uuid book;
                          ~Clear() { s->clearRunning(book); }
                        } clear{this, run.BookID};
                        runSync(jctx, c, access, run, report);
                        return pj::Encode(SyncStarted{Uuid{}, run.ID});
                      });
  } catch (...) {
    clearRunning(book);
    throw;
  }
  return SyncStarted{job, run.ID};
}

int64_t Service::FailInterruptedRuns(const Context& ctx) {
  return repo_->FailUnfinishedRuns(ctx, std::string(kInterruptedRun));
}

void Service::stopRun(const SyncRun& run) {
  const std::string words(jobs_.Stopping() ? kInterruptedRun : kCancelledRun);
  endRun(run, "failed", words);
  throw platform::Error(platform::ErrCanceled, words);
}

void Service::failRun(const SyncRun& run, const platform::Error& cause) {
  std::optional<std::string> words = platform::StoppedBy(cause, "this sync stopped", "start it again");
  if (words) {
    platform::DefaultLogger().Error("sync stopped by the database",
                                    {platform::StrAttr("runID", run.ID.String()), platform::ErrAttr(cause)});
  }
  endRun(run, "failed", words.value_or(cause.Message()));
  throw cause;
}

void Service::endRun(const SyncRun& run, const std::string& outcome, const std::optional<std::string>& error) {
  const Timestamp at = Timestamp::Now();
  try {
    // Written whatever became of the job's context, so a cancelled run still ends "failed".
    repo_->FinishRun(Context::Background(), run.BookID, run.ID, outcome, error, at);
    return;
  } catch (const platform::Error& e) {
    platform::DefaultLogger().Error("sync run's end not recorded yet",
                                    {platform::StrAttr("runID", run.ID.String()), platform::ErrAttr(e)});
  }
  std::lock_guard lock(endsMu_);
  keptEnds_.insert_or_assign(run.ID, keptEnd{run.BookID, outcome, error, at});
  if (recording_) return;
  if (recorder_.joinable()) recorder_.join();  // it has left its loop
  recording_ = true;
  recorder_ = std::jthread([this](const std::stop_token& stop) {
    std::unique_lock l(endsMu_);
    while (!keptEnds_.empty() && !endsCv_.wait_for(l, stop, kRecordEndsEvery, [] { return false; }) &&
           !stop.stop_requested()) {
      l.unlock();
      recordKeptEnds();
      l.lock();
    }
    recording_ = false;
  });
}

void Service::recordKeptEnds() {
  std::map<Uuid, keptEnd> ends;
  {
    std::lock_guard lock(endsMu_);
    if (keptEnds_.empty()) return;
    ends = keptEnds_;
  }
  for (const auto& [id, end] : ends) {
    try {
      repo_->FinishRun(Context::Background(), end.book, id, end.outcome, end.error, end.at);
    } catch (const platform::Error&) {
      return;  // still away: the next try takes them all
    }
    platform::DefaultLogger().Info("sync run's end recorded", {platform::StrAttr("runID", id.String())});
    std::lock_guard lock(endsMu_);
    keptEnds_.erase(id);
  }
}

SyncRun Service::shown(SyncRun run) {
  if (run.Outcome != "running") return run;
  std::lock_guard lock(endsMu_);
  if (auto kept = keptEnds_.find(run.ID); kept != keptEnds_.end()) {
    run.Outcome = kept->second.outcome;
    run.Error = kept->second.error;
    run.FinishedAt = kept->second.at;
  }
  return run;
}

Timestamp Service::fetchStart(const std::vector<ReportedAccount>& list, std::optional<Date> oldestHold) {
  // The bank reports some 90 days back.
  const Timestamp reach = clock_() - std::chrono::duration_cast<std::chrono::microseconds>(89 * kDay);
  std::optional<Timestamp> earliest;
  bool considered = false;
  for (const auto& a : list) {
    if (a.LinkStatus == "ignored") continue;
    considered = true;
    if (!a.SyncedThrough) return reach;
    if (!earliest || *a.SyncedThrough < *earliest) earliest = a.SyncedThrough;
  }
  if (!considered) return reach;
  Timestamp start = *earliest - std::chrono::duration_cast<std::chrono::microseconds>(kDay);
  if (oldestHold) start = std::min(start, std::max(Timestamp::FromUTCDate(*oldestHold), reach));
  return start;
}

void Service::runSync(const Context& ctx, const simplefin::Connection& c, const std::string& access, const SyncRun& run,
                      const std::function<void(int64_t, int64_t, std::string)>& report) {
  const Uuid book = run.BookID;
  // A failure once the job is cancelled is the stop's doing.
  auto stop = [&] {
    if (ctx.Done()) stopRun(run);
    failRun(run, platform::Error::FromCurrent(std::current_exception()));
  };
  report(0, 0, "fetching from SimpleFIN");
  Payload payload;
  // The first day the bank's report covers.
  Date since;
  std::optional<std::string> institution;
  std::unordered_map<std::string, ReportedAccount> bySfin;
  try {
    const auto before = repo_->ListReportedAccounts(ctx, book);
    FetchOptions o;
    o.Start = fetchStart(before, repo_->OldestLinkedHold(ctx, book));
    since = o.Start->UTCDate();
    o.Pending = true;
    try {
      payload = client_->FetchAccounts(ctx, access, o);
    } catch (const platform::Error& e) {
      if (e.Is(ErrUnauthorized)) {
        try {
          repo_->SetConnectionStatus(ctx, book, "unauthorized", std::string(ErrUnauthorized.message));
        } catch (...) {
        }
      }
      throw;
    }
    if (!payload.Errors.empty()) {
      std::string joined;
      for (const auto& e : payload.Errors) joined += (joined.empty() ? "" : "; ") + e;
      institution = joined;
    }
    upsertReportedAccounts(ctx, c, payload, institution.has_value());
    for (auto& a : repo_->ListReportedAccounts(ctx, book)) bySfin.emplace(a.SfinID, std::move(a));
  } catch (...) {
    stop();
  }

  std::string outcome = "ok";
  if (institution) {
    std::unordered_set<std::string> inPayload;
    for (const auto& p : payload.Accounts) inPayload.insert(p.ID);
    try {
      for (const auto& a : repo_->ListReportedAccounts(ctx, book)) {
        if (a.LinkStatus == "ignored" || inPayload.contains(a.SfinID)) continue;
        repo_->UpsertRunAccount(ctx, run.ID, a.ID, 0, 0, 0, institution);
        repo_->SetReportedAccountMessage(ctx, book, a.ID, institution);
      }
    } catch (...) {
      stop();
    }
    outcome = "partial";
  }

  const Timestamp now = clock_();
  const auto n = static_cast<int64_t>(payload.Accounts.size());
  for (int64_t i = 0; i < n; ++i) {
    const PayloadAccount& p = payload.Accounts[static_cast<size_t>(i)];
    auto found = bySfin.find(p.ID);
    if (found == bySfin.end()) continue;
    const ReportedAccount& a = found->second;
    report(i, n, "recording " + a.Name + " (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")");
    if (a.LinkStatus == "ignored") continue;
    if (ctx.Done()) stopRun(run);
    accountCounts counts;
    try {
      // A report the institution cut short may leave out holds it still has.
      counts = recordAccount(ctx, book, run.ID, a, p, institution ? std::nullopt : std::optional<Date>(since));
    } catch (const platform::Error& e) {
      if (const auto* reached = e.Payload<accountCounts>()) counts = *reached;
      // Cut by a stop: the run says so and shows what the account reached;
      // the next sync records the rest, each once.
      const bool stopped = ctx.Done();
      const std::string message =
          stopped ? std::string(jobs_.Stopping() ? kInterruptedRun : kCancelledRun)
                  : platform::StoppedBy(e, "this account's recording stopped", "start the sync again")
                        .value_or(e.Message());
      try {
        const Context write = stopped ? Context::Background() : ctx;
        repo_->UpsertRunAccount(write, run.ID, a.ID, counts.recorded, counts.held, counts.refused, message);
        if (!stopped) repo_->SetReportedAccountMessage(write, book, a.ID, message);
      } catch (...) {
      }
      if (stopped) stopRun(run);
      if (stopsTheRun(e)) failRun(run, e);
      outcome = "partial";
      continue;
    }
    std::optional<std::string> message;
    if (counts.refused > 0) {
      message = refusalMessage(counts);
      outcome = "partial";
    } else if (institution && p.Transactions.empty()) {
      message = institution;
    }
    if (auto words = unreadableBalance(p)) {
      message = message ? *message + "; " + *words : *words;
      outcome = "partial";
    } else if (counts.apart) {
      message = message ? *message + "; " + *counts.apart : *counts.apart;
    }
    try {
      repo_->UpsertRunAccount(ctx, run.ID, a.ID, counts.recorded, counts.held, counts.refused, message);
      repo_->SetReportedAccountSyncedThrough(ctx, book, a.ID, now, message);
    } catch (...) {
      stop();
    }
  }
  report(n, n, "reviewing");
  // The finishing writes do not heed a cancellation that came during the last
  // account: the run is complete and must not stay "running".
  // A run whose end the database does not take is shown failed: the
  // connection's last sync stays where it was.
  const Context finish = Context::Background();
  try {
    repo_->FinishRun(finish, book, run.ID, outcome, std::nullopt, Timestamp::Now());
  } catch (const platform::Error& e) {
    failRun(run, e);
  }
  repo_->SetConnectionLastSynced(finish, book, now);
  repo_->SetConnectionStatus(finish, book, "ok", std::nullopt);
}

// ---- recording ----

accountCounts Service::recordAccount(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                                     const PayloadAccount& p, std::optional<Date> since) {
  const converted conv = convertTransactions(p.Transactions, clock_().UTCDate());
  accountCounts counts{0, 0, conv.refused, conv.zero, conv.beyond, std::nullopt};
  if (a.LinkStatus == "linked" && a.AccountID) {
    std::vector<Uuid> created;
    try {
      recordCache cache;
      cache.load(ctx, *repo_, book, a);
      recordRows(ctx, book, run, a, conv.rows, cache, created, counts);
      raiseReviewItems(ctx, book, run, a, created, cache);
      // A row refused may be a hold the bank still reports. A hold the bank
      // reports from before the fetch's start shows it reports its holds
      // from that day on.
      std::vector<transactions::Transaction> gone;
      if (since && counts.refused == 0) {
        for (const syncRow& r : conv.rows) {
          if (r.params.Pending) since = std::min(*since, r.params.Date);
        }
        gone = goneHolds(ctx, book, run, a, *since, cache);
      }
      maybeSetOpeningBalance(ctx, book, a);
      counts.apart = askWhenApart(ctx, book, run, a, gone, cache);
    } catch (...) {
      failAccount(counts);
    }
    return counts;
  }
  try {
    for (const syncRow& r : conv.rows) {
      repo_->UpsertHeld(ctx, HeldTransaction{{},
                                             book,
                                             a.ID,
                                             run,
                                             r.sfinID,
                                             r.params.Date,
                                             r.params.PostedDate,
                                             r.params.AmountCents,
                                             r.params.Payee,
                                             r.params.Payee,
                                             r.params.Memo,
                                             r.params.Pending});
      ++counts.held;
    }
  } catch (...) {
    failAccount(counts);
  }
  return counts;
}

std::pair<int64_t, int64_t> Service::recordHeld(const Context& ctx, Uuid book, const ReportedAccount& a) {
  const auto held = repo_->ListHeld(ctx, book, a.ID);
  if (held.empty()) return {0, 0};
  std::vector<syncRow> rows;
  rows.reserve(held.size());
  for (const auto& h : held) {
    rows.push_back(
        syncRow{h.SfinID, transactions::SyncedParams{h.Date, h.PostedDate, h.Payee, h.Memo, h.AmountCents, h.Pending}});
  }
  const Uuid run = held.front().RunID;
  recordCache cache;
  cache.load(ctx, *repo_, book, a);
  std::vector<Uuid> created;
  accountCounts counts;
  recordRows(ctx, book, run, a, rows, cache, created, counts);
  const int64_t items = raiseReviewItems(ctx, book, run, a, created, cache);
  maybeSetOpeningBalance(ctx, book, a);
  repo_->DeleteHeld(ctx, book, a.ID);
  return {counts.recorded, items};
}

void Service::recordRows(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                         const std::vector<syncRow>& reported, recordCache& cache, std::vector<Uuid>& created,
                         accountCounts& counts) {
  std::vector<syncRow> rows = cache.ownIDs(ctx, transactions_, book, reported);
  for (const syncRow& r : rows) cache.reported.insert(r.sfinID);
  // A line a member deleted is not written back while the bank reports it
  // as it stood; reported changed, it is written again, and asked about.
  std::erase_if(rows, [&](const syncRow& r) {
    if (cache.bySfin.contains(r.sfinID)) return false;
    const auto d = cache.deleted.find(r.sfinID);
    if (d == cache.deleted.end()) return false;
    if (asDeleted(d->second, r.params)) return true;
    cache.returned.insert(r.sfinID);
    return false;
  });
  lineScreen screen;
  screen.load(ctx, *repo_, transactions_, book, a, rows, cache);
  // New rows wait here and are written kRowsAtOnce at a time.
  std::vector<const syncRow*> waiting;
  std::unordered_set<std::string_view> waitingIDs;
  // An update whose amount would take a balance beyond its bounds refuses the row.
  auto refusedBeyond = [&](const auto& write) {
    try {
      if (write()) ++counts.recorded;
    } catch (const platform::Error& e) {
      if (!e.Is(platform::ErrBalanceOutOfRange)) throw;
      ++counts.refused;
      ++counts.beyond;
    }
  };
  auto update = [&](const SyncedIdentity& identity, const syncRow& row) {
    refusedBeyond([&] { return applyUpdate(ctx, book, run, identity, row, cache); });
  };
  auto flush = [&] {
    if (waiting.empty()) return;
    // A stop is heeded between writes: what is written has its identities.
    ctx.Check();
    // The rows a statement file committed meanwhile holds are taken as its
    // lines once the others are in.
    std::vector<std::pair<const syncRow*, Uuid>> late;
    createRows(ctx, book, a, waiting, screen, late, cache, created, counts);
    for (const auto& l : late) {
      cache.doubts.erase(l.first->sfinID);
      refusedBeyond([&] { return adopt(ctx, book, run, a, l.second, *l.first, cache); });
    }
    waiting.clear();
    waitingIDs.clear();
    if (recordProbe_) recordProbe_();
  };
  for (const syncRow& row : rows) {
    // A row that may meet a waiting one (the same bank id again, or the
    // posted form of a pending row) is taken once those are written.
    const bool meets = waitingIDs.contains(row.sfinID) ||
                       (!row.params.Pending && std::any_of(waiting.begin(), waiting.end(), [&](const syncRow* w) {
                          return w->params.Pending && w->params.AmountCents == row.params.AmountCents &&
                                 daysApart(w->params.Date, row.params.Date) <= 3;
                        }));
    if (meets) flush();
    if (auto id = cache.bySfin.find(row.sfinID); id != cache.bySfin.end()) {
      // A hold posted under its id for another amount, whose posted line a
      // statement file brought in: the hold gives way to that line.
      const lineScreen::Match same = screen.sameLine(row);
      if (same.kind == lineScreen::Kind::kSure) {
        const Uuid hold = id->second.TransactionID;
        if (transactions_.DeleteGivenWay(ctx, book, hold)) {
          cache.forget(hold);
          refusedBeyond([&] { return adopt(ctx, book, run, a, same.line, row, cache); });
          continue;
        }
        giveWay(ctx, book, run, same.line, std::nullopt, {hold}, cache);
      }
      update(id->second, row);
      continue;
    }
    // The line a statement file (or another bank record) holds for it, as
    // the screening paired them; a pending line its posted form settles
    // gives way to that line.
    const lineScreen::Match same = screen.sameLine(row);
    if (same.kind == lineScreen::Kind::kSure) {
      refusedBeyond([&] { return adopt(ctx, book, run, a, same.line, row, cache); });
      if (!row.params.Pending) {
        const lineScreen::Match settled = screen.settled(row);
        giveWay(ctx, book, run, same.line,
                settled.kind == lineScreen::Kind::kSure ? std::optional<Uuid>(settled.line) : std::nullopt,
                settled.doubtful, cache);
      }
      continue;
    }
    std::vector<Uuid> doubts;
    if (!row.params.Pending) {
      // A posted row may be the later form of a pending one, under a new id.
      const TxnRef posted{{}, row.params.AmountCents, row.params.Date, false, row.sfinID};
      std::vector<TxnRef> candidates;
      for (const std::string& sfin : cache.pending) {
        auto t = cache.find(ctx, transactions_, book, cache.bySfin.at(sfin).TransactionID);
        if (!t || t->AmountCents != row.params.AmountCents || daysApart(t->Date, row.params.Date) > 3) continue;
        if (screen.claimed.contains(t->ID)) continue;
        candidates.push_back(TxnRef{t->ID, row.params.AmountCents, t->Date, true, sfin});
      }
      // The storage's order: by date, then bank id.
      std::sort(candidates.begin(), candidates.end(), [](const TxnRef& x, const TxnRef& y) {
        return x.Date != y.Date ? x.Date < y.Date : x.SfinID < y.SfinID;
      });
      if (auto chosen = PendingReid(posted, std::move(candidates))) {
        screen.claimed.insert(chosen->ID);
        update(SyncedIdentity{chosen->ID, book, a.SfinID, chosen->SfinID, true, {}}, row);
        continue;
      }
      // A pending line the bank stopped reporting, settled as this row; a
      // hold under another bank record takes this record's identity.
      const lineScreen::Match settled = screen.settled(row);
      if (settled.kind == lineScreen::Kind::kSure) {
        update(cache.sfinOf.contains(settled.line)
                   ? cache.bySfin.at(cache.txnSfin(settled.line))
                   : SyncedIdentity{settled.line, book, a.SfinID, row.sfinID, true, {}},
               row);
        continue;
      }
      doubts = settled.doubtful;
    }
    doubts.insert(doubts.end(), same.doubtful.begin(), same.doubtful.end());
    if (auto r = cache.reused.find(row.sfinID); r != cache.reused.end()) doubts.push_back(r->second);
    if (!doubts.empty()) cache.doubts[row.sfinID] = std::move(doubts);
    waiting.push_back(&row);
    waitingIDs.insert(row.sfinID);
    if (waiting.size() == kRowsAtOnce) flush();
  }
  flush();
}

bool Service::adopt(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a, Uuid line, const syncRow& row,
                    recordCache& cache) {
  auto t = cache.find(ctx, transactions_, book, line);
  if (!t) return false;
  if (t->Sources && std::any_of(t->Sources->begin(), t->Sources->end(), [](const std::string& s) {
        return s != kSourceSimplefin && s != transactions::kSourceManual && s != "receipt";
      })) {
    cache.fromFile.insert(line);
  }
  const SyncedIdentity identity{line, book, a.SfinID, row.sfinID, row.params.Pending, {}};
  repo_->UpsertIdentity(ctx, identity);
  transactions_.AddSources(ctx, book, line, {std::string(kSourceSimplefin)});
  cache.putIdentity(row.sfinID, identity);
  return applyUpdate(ctx, book, run, identity, row, cache);
}

void Service::giveWay(const Context& ctx, Uuid book, Uuid run, Uuid line, std::optional<Uuid> sure,
                      std::vector<Uuid> asked, recordCache& cache) {
  if (sure) {
    if (transactions_.DeleteGivenWay(ctx, book, *sure)) {
      cache.forget(*sure);
    } else {
      asked.push_back(*sure);
    }
  }
  // A merge of the item takes the hold out and keeps the posted line.
  for (const Uuid& hold : asked) {
    ReviewItem it = NewReviewItem(book, run, kKindDuplicate, hold);
    it.OtherTransactionID = line;
    repo_->InsertReviewItem(ctx, it);
  }
}

void Service::createRows(const Context& ctx, Uuid book, const ReportedAccount& a,
                         const std::vector<const syncRow*>& rows, lineScreen& screen,
                         std::vector<std::pair<const syncRow*, Uuid>>& late, recordCache& cache,
                         std::vector<Uuid>& created, accountCounts& counts) {
  const Uuid account = *a.AccountID;
  // The rows that are not a file's line found so far.
  auto fresh = [&] {
    std::vector<const syncRow*> out;
    for (const syncRow* r : rows) {
      if (std::none_of(late.begin(), late.end(), [&](const auto& l) { return l.first == r; })) out.push_back(r);
    }
    return out;
  };
  std::vector<NewSyncedTransaction> writes;
  try {
    // Each transaction and its identity are kept together or not at all, so
    // a run cut short never leaves a bank transaction that the next run would
    // not know and record again.
    together_(ctx, [&](transactions::Service& txns, Repository& repo) {
      writes.clear();
      // Under the account's lock a statement commit into it takes as well:
      // the lines of a file committed before this write are seen here, and a
      // commit after it sees this write's lines.
      repo.LockAccountLines(ctx, account);
      for (const auto& l : screen.lateFileLines(ctx, repo, book, a, rows)) late.push_back(l);
      const std::vector<const syncRow*> news = fresh();
      platform::PausePoint("bank lines: screened");
      if (news.empty()) return;
      // Ascending ids keep the rows in their order where the creation time ties.
      std::vector<Uuid> ids(news.size());
      for (auto& id : ids) id = Uuid::New();
      std::sort(ids.begin(), ids.end());
      std::vector<transactions::SyncedParams> params;
      params.reserve(news.size());
      for (const syncRow* r : news) params.push_back(r->params);
      const auto envelopes = txns.SyncedEnvelopeIDs(ctx, book, account, params);
      for (size_t i = 0; i < news.size(); ++i) {
        const transactions::SyncedParams& p = news[i]->params;
        writes.push_back(NewSyncedTransaction{ids[i], envelopes[i], news[i]->sfinID, p.Date, p.PostedDate, p.Payee,
                                              p.Memo, p.AmountCents, p.Pending});
      }
      repo.CreateSyncedTransactions(ctx, book, account, a.SfinID, writes);
      // A deleted line written again is in the book: what was kept of it goes.
      for (const NewSyncedTransaction& w : writes) {
        if (cache.returned.contains(w.SfinID)) repo.ForgetDeletedLine(ctx, book, a.SfinID, w.SfinID);
      }
      for (size_t i = 0; i < writes.size(); ++i) platform::CrashPoint("sync-transaction-created");
    });
  } catch (const platform::Error& e) {
    if (!e.Is(platform::ErrBalanceOutOfRange)) throw;
    // The file lines found stay found: another commit wrote them.
    const std::vector<const syncRow*> news = fresh();
    if (news.size() == 1) {
      ++counts.refused;
      ++counts.beyond;
      return;
    }
    // Which rows go beyond: each on its own.
    for (const syncRow* r : news) createRows(ctx, book, a, {r}, screen, late, cache, created, counts);
    return;
  }
  const Timestamp now = Timestamp::Now();
  for (const NewSyncedTransaction& w : writes) {
    transactions::Transaction t;
    t.ID = w.TransactionID;
    t.AccountID = account;
    t.Date = w.Date;
    t.PostedDate = w.PostedDate;
    t.Payee = w.Payee;
    t.Memo = w.Memo;
    t.AmountCents = w.AmountCents;
    t.Status = std::string(w.Pending ? transactions::kStatusPending : transactions::kStatusCleared);
    t.CreatedAt = now;
    t.UpdatedAt = now;
    t.Version = 1;
    cache.txns[t.ID] = std::move(t);
    cache.putIdentity(w.SfinID, SyncedIdentity{w.TransactionID, book, a.SfinID, w.SfinID, w.Pending, now});
    if (auto d = cache.doubts.find(w.SfinID); d != cache.doubts.end()) {
      cache.doubtsOf[w.TransactionID] = std::move(d->second);
      cache.doubts.erase(d);
    }
    if (cache.returned.contains(w.SfinID)) cache.returnedOf.emplace(w.TransactionID, cache.deleted.at(w.SfinID));
    created.push_back(w.TransactionID);
    ++counts.recorded;
  }
}

bool Service::applyUpdate(const Context& ctx, Uuid book, Uuid run, SyncedIdentity identity, const syncRow& given,
                          recordCache& cache) {
  auto t = cache.find(ctx, transactions_, book, identity.TransactionID);
  if (!t) return false;
  const std::string oldSfin = identity.SfinID;
  // A line a statement file brought in keeps the file's day and words: the
  // bank joins its posting day (unless the line is reconciled), amount and
  // state, and only those can raise a question.
  syncRow row = given;
  if (cache.fromFile.contains(t->ID)) {
    row.params.Date = t->Date;
    row.params.Payee = t->Payee;
    if (t->Memo) row.params.Memo = t->Memo;
    if (!row.params.PostedDate || t->Status == transactions::kStatusReconciled) row.params.PostedDate = t->PostedDate;
  }
  if (unchanged(*t, row.params)) {
    if (identity.Pending != row.params.Pending || identity.SfinID != row.sfinID) {
      identity.Pending = row.params.Pending;
      identity.SfinID = row.sfinID;
      repo_->UpsertIdentity(ctx, identity);
      cache.putIdentity(oldSfin, identity);
    }
    return false;
  }
  const ReportedVersion bank = reportedVersion(row.params);
  // A member decides; the reconciled transaction (or the transfer's leg) is
  // not touched.
  auto ask = [&](std::string_view kind = kKindReconciledDiff) {
    askAbout(ctx, book, run, kind, t->ID, bank);
    return false;
  };
  if (t->Status == transactions::kStatusReconciled) return ask();
  transactions::Transaction updated;
  try {
    // The line keeps its envelopes (UpdateSynced keeps them) and its memo.
    transactions::SyncedParams p = row.params;
    p.Memo = keptMemo(*t, p.Memo);
    updated = transactions_.UpdateSynced(ctx, book, t->ID, p);
  } catch (const platform::Error& e) {
    // A reconciliation finished since the row was read: it is asked about
    // as a reconciled row is. A new amount for a leg of a transfer, whose
    // legs keep opposite amounts, is asked about in its own words.
    if (e.Is(transactions::ErrTransferLegAmount)) return ask(kKindTransferLegDiff);
    if (!e.Is(transactions::ErrTransactionLocked)) throw;
    cache.txns[t->ID].Status = std::string(transactions::kStatusReconciled);
    return ask();
  }
  cache.txns[updated.ID] = updated;
  identity.Pending = row.params.Pending;
  identity.SfinID = row.sfinID;
  repo_->UpsertIdentity(ctx, identity);
  cache.putIdentity(oldSfin, identity);
  return true;
}

int64_t Service::raiseReviewItems(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                                  const std::vector<Uuid>& created, recordCache& cache) {
  if (created.empty()) return 0;
  const Uuid account = *a.AccountID;
  int64_t added = 0;
  auto insert = [&](std::string_view kind, Uuid tx, Uuid other) {
    ReviewItem it = NewReviewItem(book, run, kind, tx);
    it.OtherTransactionID = other;
    repo_->InsertReviewItem(ctx, it);
    ++added;
  };
  Date earliest = cache.txns.at(created.front()).Date, latest = earliest;
  for (const Uuid& id : created) {
    earliest = std::min(earliest, cache.txns.at(id).Date);
    latest = std::max(latest, cache.txns.at(id).Date);
    // The lines the screening could not tell this one from.
    if (auto d = cache.doubtsOf.find(id); d != cache.doubtsOf.end()) {
      for (const Uuid& o : d->second) insert(kKindDuplicate, id, o);
    }
    // A line a member deleted, reported changed: the item keeps it as it was deleted.
    if (auto d = cache.returnedOf.find(id); d != cache.returnedOf.end()) {
      ReviewItem it = NewReviewItem(book, run, kKindDeletedChanged, id);
      it.Reported = ReportedVersion{d->second.Date.String(),
                                    d->second.PostedDate ? std::optional(d->second.PostedDate->String()) : std::nullopt,
                                    d->second.AmountCents,
                                    d->second.Description,
                                    std::nullopt,
                                    d->second.Pending};
      repo_->InsertReviewItem(ctx, it);
      ++added;
    }
  }
  auto candidates = transactions_.ScanTransferCandidates(
      ctx, book, transactions::TransferScanParams{account, (earliest - 3).String(), (latest + 3).String()});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.DaysApart < y.DaysApart; });
  const std::unordered_set<Uuid> createdSet(created.begin(), created.end());
  std::unordered_set<Uuid> taken;
  for (const auto& c : candidates) {
    if (!createdSet.contains(c.Source.ID) || taken.contains(c.Partner.ID)) continue;
    taken.insert(c.Partner.ID);
    insert(kKindTransfer, c.Source.ID, c.Partner.ID);
  }
  return added;
}

std::vector<transactions::Transaction> Service::goneHolds(const Context& ctx, Uuid book, Uuid run,
                                                         const ReportedAccount& a, Date since, recordCache& cache) {
  const Uuid account = *a.AccountID;
  std::vector<Uuid> holds;
  for (const std::string& sfin : cache.pending) {
    if (!cache.reported.contains(sfin)) holds.push_back(cache.bySfin.at(sfin).TransactionID);
  }
  // Those under another bank record: no other record reports into the account.
  for (const LineCandidate& c : repo_->ListTwinCandidates(ctx, book, account, a.SfinID, since, kLastDay)) {
    if (c.OtherSfinID && c.Status == transactions::kStatusPending) holds.push_back(c.ID);
  }
  std::vector<transactions::Transaction> out;
  if (holds.empty()) return out;
  // A hold a question names stays as the question has it.
  std::unordered_set<Uuid> asked;
  for (const ReviewItem& it : repo_->ListUndecidedReviewItems(ctx, book)) {
    if (it.Kind == kKindBalanceDiff) continue;
    asked.insert(it.TransactionID);
    if (it.OtherTransactionID) asked.insert(*it.OtherTransactionID);
  }
  for (const Uuid& id : holds) {
    std::optional<transactions::Transaction> t;
    try {
      t = transactions_.Get(ctx, book, id);
    } catch (const platform::Error& e) {
      if (!e.Is(transactions::ErrNotFound)) throw;
    }
    if (!t || t->AccountID != account || t->Status != transactions::kStatusPending) continue;
    // Asked about already (and kept, or still open): it stays as the member has it.
    if (asked.contains(id) || repo_->GetReconciledDiff(ctx, book, id, kKindHoldGone)) {
      out.push_back(std::move(*t));
      continue;
    }
    // Written since the sync made it (an envelope, a memo, the day), or
    // holding a receipt: a member's, asked about. Older than anything the
    // bank still reports: whether the bank dropped it cannot be told, so it
    // is asked about too. Else it leaves the book.
    if (t->Date >= since && t->Version <= 1 && !t->ReceiptID && transactions_.DeleteGivenWay(ctx, book, id)) {
      cache.forget(id);
      continue;
    }
    repo_->InsertReviewItem(ctx, NewReviewItem(book, run, kKindHoldGone, id));
    out.push_back(std::move(*t));
  }
  return out;
}

bool Service::askAbout(const Context& ctx, Uuid book, Uuid run, std::string_view kind, Uuid transaction,
                       const ReportedVersion& reported) {
  if (auto item = repo_->GetReconciledDiff(ctx, book, transaction, kind)) {
    if (item->Reported && *item->Reported == reported) return false;
    repo_->UpdateReconciledDiff(ctx, book, item->ID, reported, run);
    return true;
  }
  ReviewItem it = NewReviewItem(book, run, kind, transaction);
  it.Reported = reported;
  repo_->InsertReviewItem(ctx, it);
  return true;
}

int64_t Service::standing(const Context& ctx, Uuid book, const ReportedAccount& a,
                          const std::vector<transactions::Transaction>& gone, recordCache& cache) {
  // What the bank's balance does not hold: the lines after its day, the
  // bank's and the household's own (a cheque written today), and the holds
  // it no longer reports.
  std::unordered_map<Uuid, int64_t> outside;
  for (const transactions::Transaction& t : gone) outside.emplace(t.ID, t.AmountCents);
  if (a.BalanceAt) {
    const Date asOf = a.BalanceAt->UTCDate();
    for (const auto& [id, t] : cache.txns) {
      if (t.AccountID == *a.AccountID && t.PostedDate.value_or(t.Date) > asOf) outside.emplace(id, t.AmountCents);
    }
    for (const LineCandidate& c : repo_->ListTwinCandidates(ctx, book, *a.AccountID, a.SfinID, asOf + 1, kLastDay)) {
      if (c.PostedDate.value_or(c.Date) > asOf) outside.emplace(c.ID, c.AmountCents);
    }
  }
  int64_t after = 0;
  for (const auto& [id, cents] : outside) after += cents;
  return accounts_.Get(ctx, book, *a.AccountID).BalanceCents - after;
}

std::optional<int64_t> Service::apartFromBank(const Context& ctx, Uuid book, Uuid account) {
  std::optional<ReportedAccount> linked;
  for (auto& r : repo_->ListReportedAccounts(ctx, book)) {
    if (r.LinkStatus == "linked" && r.AccountID == account) linked = std::move(r);
  }
  if (!linked || !linked->BalanceCents) return std::nullopt;
  recordCache cache;
  cache.load(ctx, *repo_, book, *linked);
  // The holds the bank dropped that stay in the book are those asked about.
  std::vector<transactions::Transaction> gone;
  auto asked = [&](Uuid id) { return repo_->GetReconciledDiff(ctx, book, id, kKindHoldGone).has_value(); };
  for (const auto& [id, t] : cache.txns) {
    if (t.AccountID == account && t.Status == transactions::kStatusPending && asked(id)) gone.push_back(t);
  }
  for (const LineCandidate& c : repo_->ListTwinCandidates(ctx, book, account, linked->SfinID, Date::FromYMD(1, 1, 1), kLastDay)) {
    if (c.OtherSfinID && c.Status == transactions::kStatusPending && asked(c.ID)) {
      transactions::Transaction t;
      t.ID = c.ID;
      t.AmountCents = c.AmountCents;
      gone.push_back(t);
    }
  }
  return *linked->BalanceCents - standing(ctx, book, *linked, gone, cache);
}

std::optional<std::string> Service::askWhenApart(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                                                 const std::vector<transactions::Transaction>& gone,
                                                 recordCache& cache) {
  if (!a.AccountID || !a.BalanceCents || !repo_->AccountOpeningSet(ctx, book, *a.AccountID)) return std::nullopt;
  const int64_t stands = standing(ctx, book, a, gone, cache);
  if (stands == *a.BalanceCents) {
    repo_->DeleteOpenBalanceDiffs(ctx, book, *a.AccountID);
    return std::nullopt;
  }
  // An open question about one of its lines (a duplicate, a transfer's leg,
  // a hold gone) may account for the difference: the balance is asked about
  // once those are settled, and an earlier question of it is taken out.
  for (const ReviewItem& it : repo_->ListUndecidedReviewItems(ctx, book)) {
    if (it.Kind == kKindBalanceDiff) continue;
    for (const std::optional<Uuid>& id : {std::optional<Uuid>(it.TransactionID), it.OtherTransactionID}) {
      if (!id) continue;
      const auto line = cache.find(ctx, transactions_, book, *id);
      if (line && line->AccountID == *a.AccountID) {
        repo_->DeleteOpenBalanceDiffs(ctx, book, *a.AccountID);
        return std::nullopt;
      }
    }
  }
  // The question hangs on the opening line, else on the account's first line.
  const accounts::Account account = accounts_.Get(ctx, book, *a.AccountID);
  std::optional<transactions::Transaction> anchor;
  if (account.InitialBalanceTransactionID) {
    anchor = transactions_.Get(ctx, book, *account.InitialBalanceTransactionID);
  } else {
    for (auto& t : transactions_.ListByAccount(ctx, book, *a.AccountID)) {
      if (!anchor || std::tie(t.Date, t.CreatedAt, t.ID) < std::tie(anchor->Date, anchor->CreatedAt, anchor->ID)) {
        anchor = std::move(t);
      }
    }
  }
  if (!anchor) return std::nullopt;
  const int64_t diff = *a.BalanceCents - stands;
  // Asked again only when the difference changes, whatever was decided.
  ReportedVersion v;
  v.Date = anchor->Date.String();
  v.AmountCents = diff;
  v.Description = "the account stands " + money(diff < 0 ? -diff : diff) +
                  (diff < 0 ? " above" : " below") +
                  " the bank's balance: lines the bank does not report (recorded while the account was linked to "
                  "another bank account, entered by hand, or holds the bank dropped) make up the difference";
  if (!askAbout(ctx, book, run, kKindBalanceDiff, anchor->ID, v)) return std::nullopt;
  return "the account stands at " + money(stands) + ", " + money(stands - *a.BalanceCents) +
         " from the bank's balance of " + money(*a.BalanceCents) + "; the review asks";
}

Date Service::openingDay(const std::vector<transactions::Transaction>& lines) {
  Date first = clock_().UTCDate();
  for (const auto& t : lines) first = std::min(first, t.Date);
  return first - 1;
}

void Service::maybeSetOpeningBalance(const Context& ctx, Uuid book, const ReportedAccount& a) {
  // Set once for the book account: a relink, a renumbered bank account or a
  // reconnect brings a new reported account, never a second opening.
  if (!a.AccountID || repo_->AccountOpeningSet(ctx, book, *a.AccountID)) return;
  const ReportedAccount fresh = repo_->GetReportedAccount(ctx, book, a.ID);
  if (!fresh.BalanceCents) return;
  const accounts::Account target = accounts_.Get(ctx, book, *a.AccountID);
  if (target.InitialBalanceTransactionID) {
    repo_->SetAccountOpening(ctx, book, *a.AccountID);
    return;
  }
  const auto txns = transactions_.ListByAccount(ctx, book, *a.AccountID);
  if (!fresh.CreatedFromSync && !txns.empty()) {
    std::unordered_set<Uuid> synced;
    for (const auto& id : repo_->ListIdentities(ctx, book)) synced.insert(id.TransactionID);
    for (const auto& t : txns) {
      if (!synced.contains(t.ID)) return;
    }
  }
  // The bank's balance at its balance-date holds every line it reports up
  // to that day, pending ones included; a line posted (or, pending, made)
  // after it is not in it yet. So the account meets the bank's balance at
  // once, and again as each hold posts.
  int64_t after = 0;
  if (fresh.BalanceAt) {
    const Date asOf = fresh.BalanceAt->UTCDate();
    for (const auto& t : txns) {
      if (t.PostedDate.value_or(t.Date) > asOf) after += t.AmountCents;
    }
  }
  const int64_t diff = *fresh.BalanceCents - (target.BalanceCents - after);
  if (diff != 0) {
    transactions_.SetInitialBalanceFrom(ctx, book, *a.AccountID, openingDay(txns).String(), diff,
                                        std::string(kSourceSimplefin));
  }
  repo_->SetAccountOpening(ctx, book, *a.AccountID);
}

}  // namespace zorv::simplefin
