#pragma once
// The rules of statement import: uploads of CSV and OFX/QFX statements cut
// into sections, each placed into an account (by import signature, by the
// member's answers, by a new account) and staged as a batch screened for
// duplicates with an envelope suggested per row; review, commit (with the
// automatic reconciliation after it) and cancellation of batches; CSV import
// profiles. Every operation works within the caller's book.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/imports/imports.hpp"
#include "internal/imports/ofx.hpp"
#include "internal/imports/repository.hpp"
#include "internal/reconciliation/reconciliation.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::envelopes {
class Service;
}
namespace zorv::transactions {
class Service;
}
namespace zorv::assignmentrules {
class Service;
}
namespace zorv::reconciliation {
class Service;
}

namespace zorv::imports {

// What an upload hands the section driver for the sections the member wants
// new accounts for.
struct unmatchedAccountCreator {
  // The proposed account name and type of a section.
  std::function<std::pair<std::string, std::string>(const statementSection&)> Describe;
  // Makes the account; the flag is true when one was made.
  std::function<std::pair<accounts::Account, bool>(const platform::Context&, const statementSection&,
                                                   const std::string& name, const std::string& type)>
      Create;
};

// The reconciliation service as statement import uses it.
class reconciler {
 public:
  virtual ~reconciler() = default;
  virtual void Delete(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // A completed reconciliation with the transactions it ticked.
  virtual reconciliation::Result Get(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  virtual reconciliation::Reconciliation Finish(const platform::Context& ctx, Uuid book, Uuid id,
                                                const std::vector<Uuid>& transactions) = 0;
  // Latest statement date first.
  virtual std::vector<reconciliation::Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book,
                                                                    Uuid account) = 0;
  virtual reconciliation::Result Start(const platform::Context& ctx, Uuid book, Uuid account, Uuid user,
                                       const reconciliation::StartParams& p) = 0;
  // What a reconciliation of the account for `date` could tick.
  virtual std::vector<reconciliation::Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account,
                                                                const std::string& date) = 0;
  // The account's lines other than `exclude` through `date` as the bank
  // counts them (not pending), and the day of the earliest.
  virtual reconciliation::PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account,
                                                    const std::string& date, Uuid exclude) = 0;
};
// The reconciliation service itself; `svc` must outlive the result.
std::shared_ptr<reconciler> ReconcilerOf(reconciliation::Service& svc);

// What a commit works through: the batch's store, the accounts, the
// transactions and the reconciliation, all in one database transaction.
struct commitParts {
  Repository& repo;
  accounts::Service& accounts;
  transactions::Service& transactions;
  reconciler& rec;
};
// Runs `fn` over commit parts that work in one database transaction of
// their own: committed when `fn` returns, rolled back when it throws.
using CommitTogether = std::function<void(const platform::Context&, const std::function<void(commitParts&)>&)>;
// Commit parts made afresh over each transaction of `database`; the
// services must outlive the result.
CommitTogether OneTransactionOn(db::Database& database, envelopes::Service& envelopes, assignmentrules::Service* rules);

// The book's auto-reconcile setting (household, book).
using BookSettings = std::function<bool(const platform::Context&, Uuid, Uuid)>;

// What an automatic reconciliation would start from: an outcome when the
// plan ends before anything is started, else the opening balance to use.
struct reconcilePlan {
  std::optional<ReconcileOutcome> outcome;
  int64_t startingBalanceCents = 0;
  // The statement date of the completed reconciliation whose closing
  // balance opens it; empty when the figures give the opening.
  std::string openedAfter;
};
reconcilePlan planReconciliation(bool settingOn, const std::optional<StatementFigures>& figures, size_t represented,
                                 const std::vector<reconciliation::Reconciliation>& existing);
// How an account stands against a statement: the facts the one rule of
// every statement format weighs, gathered for the review before a commit
// (the included rows counted in) and for the commit itself.
struct accountFacts {
  platform::Date date;  // the statement's date
  // Its first day: the period's start when it prints one, else its earliest line.
  std::optional<platform::Date> firstDay;
  bool givesStart = false;
  int64_t closingCents = 0;
  // The account's lines through the date other than its initial balance, as
  // the bank counts them: those not pending, and the statement's own
  // whatever their status.
  int64_t linesCents = 0;
  // The day of the account's earliest line other than its initial balance.
  std::optional<platform::Date> earliestLine;
  struct opening {
    platform::Date date;
    int64_t cents = 0;
    bool counted = true;  // not pending
    bool locked = false;  // reconciled: it stays as it is
  };
  std::optional<opening> initial;
  // What the statement adds to the account on or before the initial
  // balance's day.
  int64_t addedThroughOpening = 0;
  bool rowsMissing = false;
  // What the statement's own lines not yet reconciled come to through its date.
  int64_t ownCents = 0;
  // A file with a running balance opens at its own figure (its first
  // balance less the amounts up to it): the opening that makes the account
  // agree is that, less the account's lines before the file's first day, so
  // it never takes up a line the account holds and the file lacks.
  std::optional<int64_t> fileOpeningCents;
  int64_t linesBeforeCents = 0;  // the account's lines before the first day, as the bank counts them
};
// The one rule: the account agrees with the statement when what it holds on
// the statement's date is the bank's closing balance. A statement older than
// the account's initial balance moves that balance back to where the
// statement opens when the bank's balances agree with it (the account's later
// balances stay), and otherwise offers that opening with how far it would
// move them; an account without an initial balance, or a statement that
// prints its period's start, is offered the opening that makes it agree. A
// statement with rows missing is offered nothing.
StatementCheck standAgainst(const accountFacts& f);

// How the account stands once a statement is committed, for its reconciliation.
struct committedStanding {
  int64_t deltaCents = 0;  // the closing balance less what the account holds on the statement's date
  int64_t ownCents = 0;
  bool rowsMissing = false;
};
// The reconciliation of the account against the statement, ticking the
// transactions it stands for; every failure becomes an outcome. It is
// completed only when the account agrees with the bank (`standing`; none
// gives "blocked"): a statement without an opening balance, in an account
// with no completed reconciliation before it, opens where the account's
// lines say. A day reconciled already is "already" only when it closed at
// the statement's balance and the account still holds it; a statement
// without lines says when the account is off. A failure of the database
// itself is not an outcome: it goes on, and the commit's transaction ends
// with it.
ReconcileOutcome reconcileAccepted(const platform::Context& ctx, reconciler& rec, bool settingOn, Uuid book,
                                   Uuid account, Uuid user, const std::optional<StatementFigures>& figures,
                                   const std::vector<Uuid>& represented, const committedStanding* standing);

// A staged section: its batch, and its rows as the upload's answer lists them.
struct stagedRows {
  imports::Batch Batch;
  lazyList<StagedTransaction> Staged;
};

// The input of a CSV upload.
struct CreateParams {
  std::string Filename;
  std::string CSVContent;
  imports::ColumnMapping ColumnMapping;
  std::string DateFormat;            // empty: "2006-01-02"
  std::string AmountSignConvention;  // empty: "standard"
  bool InvertAmount = false;
  std::optional<Uuid> ProfileID;
};

class Service {
 public:
  // `rules` may be null: no payee rule is then consulted. The services must
  // outlive this one.
  Service(std::unique_ptr<Repository> repo, accounts::Service& accounts, envelopes::Service& envelopes,
          transactions::Service& transactions, assignmentrules::Service* rules);

  // ---- uploads ----
  // The header cells and first rows of a CSV text; touches no data.
  PreviewResult Preview(const platform::Context& ctx, std::string_view csv);
  std::vector<AccountImportResult> CreateAccountsFromOFX(const platform::Context& ctx, Uuid book, Uuid user,
                                                         const std::string& filename, std::string_view content,
                                                         const sectionAnswers& answers);
  // The file's text is let go once it is read.
  std::vector<AccountImportResult> CreateAccountsFromCSV(const platform::Context& ctx, Uuid book, Uuid user,
                                                         CreateParams p, const sectionAnswers& answers);

  // ---- review ----
  // The batch with its rows and the summaries of the transactions they match.
  CreateResult Get(const platform::Context& ctx, Uuid book, Uuid batch);
  void SetExcluded(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged, bool excluded);
  // An envelope of another book is refused (ErrInvalidEnvelope); none clears it.
  void SetEnvelope(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged, std::optional<Uuid> envelope);
  void Cancel(const platform::Context& ctx, Uuid book, Uuid batch);
  // The member's batches in review, oldest first.
  std::vector<Batch> OpenImports(const platform::Context& ctx, Uuid book, Uuid user);
  // Cancels every open import of the member; how many there were.
  int64_t CancelOpenImports(const platform::Context& ctx, Uuid book, Uuid user);
  // Moves a batch in review to another account, staged afresh there.
  CreateResult ReassignImport(const platform::Context& ctx, Uuid book, Uuid user, Uuid batch, Uuid account,
                              const std::string& reference, const std::string& institution);

  // Set once at start-up, after the reconciliation service exists; until
  // then every commit reports the reconciliation as blocked. `together`
  // gives the parts a commit and its reconciliation work through in one
  // database transaction.
  void UseReconciliation(std::shared_ptr<reconciler> rec, BookSettings settings, CommitTogether together);

  // ---- commit ----
  // Commits the batch, then marks every transaction the statement stands for
  // with the import's source ("record import source: ..." when that fails;
  // the commit stays done).
  CommitResult Commit(const platform::Context& ctx, Uuid book, Uuid batch);
  // Commits, moves the account's initial balance back to an older statement
  // where the bank's balances say so, and tries to reconcile the account
  // against the statement's figures, all in one database transaction: a
  // failure of the database anywhere leaves nothing of it, and the batch in
  // review. Otherwise only the commit's own failures are errors.
  CommitResult CommitAndReconcile(const platform::Context& ctx, const Acceptor& by, Uuid batch,
                                  const std::optional<StatementFigures>& figures);

  // ---- CSV import profiles ----
  std::vector<CSVImportProfile> ListProfiles(const platform::Context& ctx, Uuid book);
  // The convention must be "standard" or "debit_credit"; an account must be one of the book's.
  CSVImportProfile CreateProfile(const platform::Context& ctx, Uuid book, const ProfileParams& p);
  // The account link never changes.
  CSVImportProfile UpdateProfile(const platform::Context& ctx, Uuid book, Uuid id, const ProfileParams& p);
  void DeleteProfile(const platform::Context& ctx, Uuid book, Uuid id);
  CSVProfileTestResult TestCSVProfile(const platform::Context& ctx, Uuid book, Uuid id, std::string_view csv);
  CSVProfileTestResult PreviewCSVProfile(const platform::Context& ctx, std::string_view csv, const ColumnMapping& m,
                                         std::string_view layout, std::string_view convention);

  // ---- parts of the above, reached by tests ----
  // Places the sections into accounts and stages the placed ones; each
  // section's rows move into its answer.
  std::vector<AccountImportResult> stageSections(const platform::Context& ctx, Uuid book, Uuid user,
                                                 std::string_view sourceType, const std::string& filename,
                                                 std::vector<statementSection> sections, const sectionAnswers& answers,
                                                 const unmatchedAccountCreator* creator);
  resolvedSection resolveSection(const platform::Context& ctx, Uuid book, const statementSection& section);
  // Stages the rows for the account, each with its suggested envelope;
  // `hashIDs`: the rows' external ids are computed (computeExternalID);
  // `rowsMissing`: some of the section's rows could not be read.
  stagedRows stageRows(const platform::Context& ctx, Uuid book, Uuid account, Uuid user, std::string_view sourceType,
                       const std::string& filename, std::vector<stagingRow> rows, bool hashIDs,
                       bool rowsMissing = false);
  // stageRows with every staged row made at once.
  CreateResult stageBatch(const platform::Context& ctx, Uuid book, Uuid account, Uuid user, std::string_view sourceType,
                          const std::string& filename, const std::vector<stagingRow>& rows);
  std::vector<StagedTransaction> enrichStaged(const platform::Context& ctx, std::vector<StagedTransaction> rows);
  static CSVProfileTestResult buildCSVTestResult(const platform::Context& ctx, std::string_view csv,
                                                 const ColumnMapping& m, std::string_view layout,
                                                 std::string_view convention);

 private:
  // The suggestion of each row, in order.
  std::vector<std::optional<Uuid>> suggestEnvelopes(const platform::Context& ctx, Uuid book,
                                                    const std::vector<stagingRow>& rows);
  // The answer of a staging: the rows of `p` with what staging decided and
  // the summaries of the transactions they match. `computedIDs`: each row
  // made carries its external id even when staging computed it.
  stagedRows answerOf(StageParams p, StagedBatch staged, bool computedIDs);
  void refuseIfImportOpen(const platform::Context& ctx, Uuid book, Uuid user);
  // A new account for the OFX statements of one account in a file: `st` is
  // one of them (without rows), `section` all of them joined.
  accounts::Account createAccountFromStatement(const platform::Context& ctx, Uuid book, const ofxAccountStatement& st,
                                               const statementSection& section, const std::string& name,
                                               const std::string& type);
  void setInitialBalanceFromStatement(const platform::Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                      Date firstRow);
  // The statement's lines as the facts of the rule count them.
  struct statementLines {
    platform::Date date;
    int64_t closingCents = 0;
    std::optional<platform::Date> firstDay;
    bool givesStart = false;
    bool rowsMissing = false;
    std::optional<int64_t> fileOpening;                     // a running balance's own opening
    std::unordered_set<Uuid> own;                           // held lines the statement stands for
    std::vector<std::pair<platform::Date, int64_t>> added;  // lines it brings that the account lacks yet
    // What it added on or before a day, once committed; none: `added`.
    std::function<int64_t(platform::Date)> addedThrough;
  };
  static accountFacts factsOf(const platform::Context& ctx, commitParts& parts, Uuid book, Uuid account,
                              const statementLines& s);
  // The review's check of a staged section against its account; none
  // without the statement's date and closing balance, or the reconciliation.
  std::optional<StatementCheck> checkStaged(const platform::Context& ctx, Uuid book, Uuid account,
                                            const statementSection& s, const stagedRows& staged);
  // After a commit: moves the initial balance back where the rule says so,
  // and tells how the account then stands.
  static committedStanding settleCommitted(const platform::Context& ctx, commitParts& parts, Uuid book,
                                           const CommittedBatch& done, const StatementFigures& figures);
  std::optional<accounts::Account> findAccount(const platform::Context& ctx, Uuid book, Uuid account);
  // Leaves a signature on `account` alone: recorded there (with `record`)
  // and taken from each of `others` that carries it, under any institution.
  void keepSignatureOn(const platform::Context& ctx, Uuid book, Uuid account, const std::vector<Uuid>& others,
                       std::string_view sourceType, std::string_view institution, const std::string& signature,
                       std::string_view label, std::optional<Uuid> profile, bool record);

  std::unique_ptr<Repository> repo_;
  accounts::Service& accounts_;
  envelopes::Service& envelopes_;
  transactions::Service& transactions_;
  assignmentrules::Service* rules_;
  std::shared_ptr<reconciler> reconciler_;
  BookSettings bookSettings_;
  CommitTogether together_;
};

// Makes an account for a statement section and runs `finish` on it (its
// initial balance, its signature); when `finish` fails the account is removed
// again, so a failed upload leaves no account behind.
accounts::Account createImportAccount(accounts::Service& accounts, const platform::Context& ctx, Uuid book,
                                      const accounts::CreateParams& p,
                                      const std::function<void(accounts::Account&)>& finish);
// Removes an account that a failed upload made, with all the upload put in
// it. Runs whether or not the request is still wanted; a removal that fails
// is logged and leaves the account.
void discardImportAccount(accounts::Service& accounts, Uuid book, Uuid account) noexcept;

// ---- pure parts, reached by tests ----

// One section per statement, in order; the rows move into the sections.
std::vector<statementSection> sectionsFromOFX(std::vector<ofxAccountStatement> statements);
// One section per account reference of the rows (rows without one join the
// first), or one section for all. A section whose reference `reversed`
// names has its unmarked amounts and balances turned (Reversed). A
// section's printed opening, where it gives one, is the balance its
// running balance starts from.
std::vector<statementSection> sectionsFromCSV(std::vector<parsedRow> rows, std::string_view institution,
                                              const std::function<bool(std::string_view)>& reversed = {},
                                              const std::vector<printedOpening>& openings = {});
// The section's reference, with "pdf:" before it for a PDF section; empty without a reference.
std::string sectionSignature(const statementSection& s);
std::string signatureLabel(std::string_view sourceType, std::string_view reference, std::string_view institution);
// "..." and the last four when known, else the reference.
std::string displayReference(const statementSection& s);
// When a statement ends: its period end, else the end of its transaction
// list, else its latest row; none when it gives none of them.
std::optional<platform::Timestamp> endOf(const statementSection& s);
// Negated balances and amounts.
statementSection invertSection(statementSection s);
// The section with the signs the account's rows and balances take, one sign
// for the whole statement: a card's PDF statement turned, and turned again
// when the member says its amounts are reversed.
statementSection signedFor(statementSection s, std::string_view accountType, const sectionAnswers& answers);
// The rows as an unplaced section's answer lists them.
lazyList<SectionRow> sectionRows(std::vector<stagingRow> rows);
// The proposed name of a new account for a CSV section.
std::string csvAccountName(const statementSection& s, std::string_view filename);
std::string csvSignature(std::string_view column, std::string_view value);
std::string ofxSuggestedAccountName(const ofxAccountStatement& st);
std::string ofxSignatureLabel(const ofxAccountStatement& st);

}  // namespace zorv::imports
