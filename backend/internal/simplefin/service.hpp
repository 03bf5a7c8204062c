#pragma once
// The rules of bank synchronisation: the book's connection and its reported
// accounts with their links, sync runs as jobs, the recording of bank
// transactions exactly once, the review items and their decisions, and the
// sealing of the stored credential.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/simplefin/client.hpp"
#include "internal/simplefin/codec.hpp"
#include "internal/simplefin/repository.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::transactions {
class Service;
}
namespace zorv::jobs {
class Manager;
}

namespace zorv::simplefin {

// One bank transaction converted for recording.
struct syncRow {
  std::string sfinID;
  transactions::SyncedParams params;
};

// What recording one reported account did.
struct accountCounts {
  int32_t recorded = 0;
  int32_t held = 0;
  int32_t refused = 0;  // no id, not whole cents, zero, beyond the amounts recorded, or a time past year 9999
  int32_t zero = 0;     // the zero-amount rows among refused
  // The rows among refused whose amount lies beyond what a transaction may
  // carry, or would take the account's or an envelope's balance beyond its bounds.
  int32_t beyond = 0;
  // The words for a linked account that, its opening set, stands apart from
  // the bank's balance after the recording, when the review asks anew.
  std::optional<std::string> apart;
};

struct converted {
  std::vector<syncRow> rows;
  int32_t refused = 0;
  int32_t zero = 0;
  int32_t beyond = 0;
};
// Converts the service's rows; `today` dates a row that carries no time.
converted convertTransactions(const std::vector<PayloadTransaction>& txns, Date today);
std::string refusalMessage(const accountCounts& c);
// The words for a reported balance that does not read as whole cents; none
// when it reads, or the bank sent none.
std::optional<std::string> unreadableBalance(const PayloadAccount& p);

// A pending transaction a posted row may be the later form of.
struct TxnRef {
  Uuid ID;
  int64_t AmountCents = 0;
  platform::Date Date;
  bool Pending = false;
  std::string SfinID;
};
// The pending candidate of the posted row: same amount, fewer than 4 days
// apart, the closest first, then the earlier date.
std::optional<TxnRef> PendingReid(const TxnRef& posted, std::vector<TxnRef> candidates);

// The error of a run that the server's end interrupted.
inline constexpr std::string_view kInterruptedRun =
    "the server stopped before this sync finished; start the sync again";
// The error of a run that a member cancelled.
inline constexpr std::string_view kCancelledRun = "the sync was cancelled before it finished; start the sync again";

// Whether two payees may name one merchant, the bank's wording aside: they
// share a word of three letters or more that is not a card or payment term
// (or, having no such word, read alike). A first word both share is no
// match alone when both name more ("PAYME *STREAMFLIX", "PAYME *TUNESPOT").
bool SamePayee(std::string_view a, std::string_view b);
// The memo a line keeps when the bank reports it again: its own when it has
// one (a member's words, or the bank's first ones), else the bank's.
std::optional<std::string> keptMemo(const transactions::Transaction& t, const std::optional<std::string>& bank);

// Runs `fn` with a transactions service and a bank-sync repository that write
// into one database transaction, committed when fn returns and rolled back
// when it throws.
using Together =
    std::function<void(const Context& ctx, const std::function<void(transactions::Service&, Repository&)>& fn)>;

class Service {
 public:
  using Clock = std::function<Timestamp()>;

  // A bank transaction is created together with its identity through `together`.
  Service(std::unique_ptr<Repository> repo, std::shared_ptr<const SecretCodec> codec,
          std::shared_ptr<const Client> client, accounts::Service& accounts, transactions::Service& transactions,
          Together together, jobs::Manager& jobs, bool serverMode, Clock clock = {});

  // Tests move time.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // ---- connection and reported accounts ----
  ConnectionInfo Connection(const Context& ctx, Uuid book);
  ConnectResult Connect(const Context& ctx, const auth::AuthenticatedUser& user, const std::string& setupToken,
                        bool confirmReplace);
  void Disconnect(const Context& ctx, const auth::AuthenticatedUser& user);
  std::vector<ReportedAccount> ListReportedAccounts(const Context& ctx, Uuid book);
  LinkResult Link(const Context& ctx, const auth::AuthenticatedUser& user, Uuid reported, Uuid account);
  LinkResult CreateAndLink(const Context& ctx, const auth::AuthenticatedUser& user, Uuid reported,
                           const std::string& name, const std::string& type);
  ReportedAccount Ignore(const Context& ctx, Uuid book, Uuid reported);
  ReportedAccount Unlink(const Context& ctx, Uuid book, Uuid reported);
  // The accounts service's removal hook: unlinks what is linked to the account.
  void OnAccountRemoved(const Context& ctx, Uuid book, Uuid account);
  // The transactions service's delete of a member's line (DeleteAround): a
  // bank line is remembered, as it stood, in the same write.
  void DeleteLine(const Context& ctx, Uuid book, Uuid id, const std::function<void(transactions::Service&)>& del);
  SyncRun LatestRun(const Context& ctx, Uuid book);
  SyncRun GetRun(const Context& ctx, Uuid book, Uuid run);
  void RestoreIdentities(const Context& ctx, Uuid book, const std::vector<ExportedIdentity>& items,
                         const std::map<Uuid, Uuid>& newIDs);

  // ---- sync runs ----
  SyncStarted StartSync(const Context& ctx, const auth::AuthenticatedUser& user);
  // At start-up: a run left "running" by a process that ended during it
  // (no run of this process has started yet) is finished as "failed" with
  // kInterruptedRun. Answers how many.
  int64_t FailInterruptedRuns(const Context& ctx);

  // ---- review ----
  Review GetReview(const Context& ctx, Uuid book);
  DecisionResult Decide(const Context& ctx, const auth::AuthenticatedUser& user, Uuid item,
                        const std::string& decision);

  // ---- credential ----
  // Re-seals every stored credential from the old passphrase key to the new
  // one (either empty) in one transaction, all or none; `switchKey`, when
  // given, runs under the same lock before the transaction commits, so no
  // connect seals under a key that is about to go.
  void Rekey(const Context& ctx, const std::string& oldKey, const std::string& newKey,
             const std::function<void()>& switchKey = {});
  // Held while a credential is sealed and stored, and around a re-key with
  // its key switch. Recursive: the passphrase change may hold it around Rekey.
  std::recursive_mutex& CredentialLock() { return credMu_; }
  // Tests: told after each credential a re-key has written, inside its transaction.
  void SetRekeyProbe(std::function<void()> probe) { rekeyProbe_ = std::move(probe); }
  // Tests: told after each write of new bank transactions a sync commits.
  void SetRecordProbe(std::function<void()> probe) { recordProbe_ = std::move(probe); }

 private:
  struct recordCache;
  struct lineScreen;

  std::string accessURL(const Context& ctx, const simplefin::Connection& c);
  void requireAdmin(const auth::AuthenticatedUser& user) const;
  ReportedAccount decorate(const Context& ctx, ReportedAccount a);
  int64_t undecidedCount(const Context& ctx, Uuid book);
  bool isRunning(Uuid book);
  void clearRunning(Uuid book);
  void upsertReportedAccounts(const Context& ctx, const simplefin::Connection& c, const Payload& p, bool keepMissing);
  LinkResult linkAndRecord(const Context& ctx, Uuid book, Uuid reported, Uuid account, bool createdFromSync);

  // Runs.
  void runSync(const Context& ctx, const simplefin::Connection& c, const std::string& access, const SyncRun& run,
               const std::function<void(int64_t, int64_t, std::string)>& report);
  // Ends the run as failed: the words of a storage fault ("the database
  // could not be reached, so this sync stopped; start it again"), else the
  // cause's own text. Throws the cause.
  [[noreturn]] void failRun(const SyncRun& run, const platform::Error& cause);
  // Writes the run's end. When the database does not take it, the end is
  // kept: the reads of runs show it, and it is written as soon as the
  // database takes it.
  void endRun(const SyncRun& run, const std::string& outcome, const std::optional<std::string>& error);
  // Writes the kept ends; those the database still refuses stay kept.
  void recordKeptEnds();
  // The run as this process knows it: a kept end in place of "running".
  SyncRun shown(SyncRun run);
  // Ends a run whose job was cancelled (by a member, or by the server's
  // stop) as failed, with words that say which.
  [[noreturn]] void stopRun(const SyncRun& run);
  // The first moment the bank is asked about: a day before the earliest an
  // account was synced through, or the day of the oldest hold the book holds
  // pending (`oldestHold`) when that is earlier, so the report covers every
  // hold it may have dropped; never further back for a hold than the bank
  // reports.
  Timestamp fetchStart(const std::vector<ReportedAccount>& accounts, std::optional<Date> oldestHold);

  // Recording.
  // `since`: the first day the bank's report covers, when it is whole.
  accountCounts recordAccount(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                              const PayloadAccount& p, std::optional<Date> since);
  std::pair<int64_t, int64_t> recordHeld(const Context& ctx, Uuid book, const ReportedAccount& a);
  void recordRows(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a, const std::vector<syncRow>& rows,
                  recordCache& cache, std::vector<Uuid>& created, accountCounts& counts);
  // Creates the transactions of new rows, each with its identity, in one
  // database transaction; a row whose amount would take a balance beyond its
  // bounds is refused (counted in `beyond`) and the others are written. The
  // rows that, as that transaction reads the account, are lines a statement
  // file brought in since the screening are not written: they go to `late`
  // with their lines.
  void createRows(const Context& ctx, Uuid book, const ReportedAccount& a, const std::vector<const syncRow*>& rows,
                  lineScreen& screen, std::vector<std::pair<const syncRow*, Uuid>>& late, recordCache& cache,
                  std::vector<Uuid>& created, accountCounts& counts);
  bool applyUpdate(const Context& ctx, Uuid book, Uuid run, SyncedIdentity identity, const syncRow& row,
                   recordCache& cache);
  // Takes a line the account already holds as the row's bank line: it gets
  // the row's identity and mark, then the bank's version.
  bool adopt(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a, Uuid line, const syncRow& row,
             recordCache& cache);
  // The pending lines a posted row settles give way to its `line`, which
  // came by a statement file: the `sure` one is deleted (the review asks
  // when it cannot be), each of `asked` is asked about.
  void giveWay(const Context& ctx, Uuid book, Uuid run, Uuid line, std::optional<Uuid> sure, std::vector<Uuid> asked,
               recordCache& cache);
  int64_t raiseReviewItems(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                           const std::vector<Uuid>& created, recordCache& cache);
  // The holds of the account (under its bank record or another) that the
  // bank's report, covering the days from `since`, no longer holds: each
  // leaves the book, unless a member added to it (it was written since the
  // sync made it, or holds a receipt) or it is dated before `since` (older
  // than the bank reports), which the review asks about (kKindHoldGone); one
  // asked about before stays as the member left it. Answers the holds that
  // stay, asked about.
  std::vector<transactions::Transaction> goneHolds(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                                                   Date since, recordCache& cache);
  void maybeSetOpeningBalance(const Context& ctx, Uuid book, const ReportedAccount& a);
  // The day of an opening the account's `lines` come after: the day before
  // the earlier of today and their first day.
  Date openingDay(const std::vector<transactions::Transaction>& lines);
  // A linked account whose opening is set and that, as recorded, stands
  // apart from the bank's balance is asked about in the review
  // (kKindBalanceDiff), once for each difference, when no question about
  // one of its lines is open; one that meets the bank has its open question
  // taken out. The words for the run's account
  // message (apart of accountCounts) when a question was raised or reopened.
  // Where the linked account `a` stands against its bank's balance: its
  // balance less what the bank's balance does not hold, the lines after its
  // day and the holds it no longer reports (`gone`).
  int64_t standing(const Context& ctx, Uuid book, const ReportedAccount& a,
                   const std::vector<transactions::Transaction>& gone, recordCache& cache);
  // How far the book account stands from the last balance its linked bank
  // account reported (bank less book); none when it is not linked or the
  // bank gave no balance.
  std::optional<int64_t> apartFromBank(const Context& ctx, Uuid book, Uuid account);
  // The bank's balance holds neither the lines after its day nor the holds
  // it no longer reports (`gone`): neither is a difference.
  std::optional<std::string> askWhenApart(const Context& ctx, Uuid book, Uuid run, const ReportedAccount& a,
                                          const std::vector<transactions::Transaction>& gone, recordCache& cache);
  // The review's question of `kind` about `transaction`, raised with what
  // the bank reports, or brought up to it; false when it already stood
  // asked with just that.
  bool askAbout(const Context& ctx, Uuid book, Uuid run, std::string_view kind, Uuid transaction,
                const ReportedVersion& reported);

  // Review.
  ReviewItemView viewItem(const Context& ctx, Uuid book, const ReviewItem& item);
  std::optional<transactions::Transaction> applyDecision(const Context& ctx, Uuid book, const ReviewItem& item,
                                                         const std::string& decision);
  transactions::Transaction dedupe(const Context& ctx, Uuid book, Uuid synced, Uuid existing);

  std::unique_ptr<Repository> repo_;
  std::shared_ptr<const SecretCodec> codec_;
  std::shared_ptr<const Client> client_;
  accounts::Service& accounts_;
  transactions::Service& transactions_;
  Together together_;
  jobs::Manager& jobs_;
  bool serverMode_;
  Clock clock_;

  std::mutex mu_;  // guards running_ and lastStart_
  std::set<Uuid> running_;
  std::map<Uuid, Timestamp> lastStart_;
  std::recursive_mutex credMu_;
  std::function<void()> rekeyProbe_;
  std::function<void()> recordProbe_;

  // Ends of runs the database did not take yet, by run.
  struct keptEnd {
    Uuid book;
    std::string outcome;
    std::optional<std::string> error;
    Timestamp at;
  };
  std::mutex endsMu_;  // guards keptEnds_ and recording_
  std::map<Uuid, keptEnd> keptEnds_;
  bool recording_ = false;  // recorder_ is trying to write them
  std::condition_variable_any endsCv_;
  // Tries the kept ends every few seconds while there are any. Last, so it
  // stops before what it uses goes.
  std::jthread recorder_;
};

}  // namespace zorv::simplefin
