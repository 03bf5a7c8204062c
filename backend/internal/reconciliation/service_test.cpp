// The reconciliation service over its store, on both engines: what the
// routes do not show (the sum over long lists, totals past the int64 range,
// edits, the opening-balance reference) and the restore batches.

#include "internal/accounts/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::reconciliation {
namespace {

using dbtest::ThrowsCode;

// Gives each test a book with one account, a service, and a second repository over the same
// database. Tests go through svc_ for the rules and through repo_ when they need a store operation
// without them.
template <class E>
class ReconciliationServiceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before DB() is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    rows_ = std::make_unique<seed::Seed>(this->DB(), seed::Seed::Options{.Ordered = true});
    book_ = rows_->NewBook();
    accounts_ = std::make_unique<accounts::Service>(accounts::NewRepository(this->DB()));
    repo_ = NewRepository(this->DB());
    // The service owns its repository, so it gets one of its own; repo_ stays free for direct
    // calls.
    svc_ = std::make_unique<Service>(NewRepository(this->DB()), *accounts_);
    account_ = rows_->Account(book_.ID);
  }

  // Starts a reconciliation of the fixture's account unless another is given. The empty source is
  // stored as "manual", and an empty start text means no start date.
  Result Start(const std::string& statement, const std::string& start, int64_t starting, int64_t ending,
               std::optional<Uuid> account = std::nullopt) {
    return svc_->Start(this->ctx_, book_.ID, account.value_or(account_), book_.UserID,
                       StartParams{statement, start, starting, ending, ""});
  }

  // A restored reconciliation of the account.
  ImportedBatchParams Restored(const std::string& statement, const std::string& start, int64_t starting, int64_t ending,
                               const char* startedAt, std::optional<const char*> completedAt) {
    // Without completedAt the row is restored as in progress. The time texts must be valid, since
    // the parse results are dereferenced unchecked.
    ImportedBatchParams p;
    p.AccountID = account_;
    p.StatementDate = statement;
    p.StatementStartDate = start;
    p.StartingBalanceCents = starting;
    p.StatementEndingBalanceCents = ending;
    p.StartedAt = *Timestamp::ParseRFC3339(startedAt);
    if (completedAt) p.CompletedAt = *Timestamp::ParseRFC3339(*completedAt);
    return p;
  }

  std::unique_ptr<seed::Seed> rows_;
  seed::Book book_;
  // Declared before svc_, which keeps a reference to it: members are destroyed in reverse order,
  // so the service goes first.
  std::unique_ptr<accounts::Service> accounts_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> svc_;
  Uuid account_;
};
ZORV_ENGINE_TEST_SUITE(ReconciliationServiceTest);

TYPED_TEST(ReconciliationServiceTest, SumCountsEachListedTransactionOfTheAccountOnce) {
  auto& rows = *this->rows_;
  const Uuid book = this->book_.ID;
  const Uuid a = rows.Transaction(book, this->account_, {.Date = "2024-01-05", .Cents = -250, .Status = "cleared"});
  // Pending and dated two months after a, yet it counts: the sum filters neither by date nor by
  // pending status.
  const Uuid b = rows.Transaction(book, this->account_, {.Date = "2024-03-05", .Cents = 50, .Status = "pending"});
  const Uuid settled =
      rows.Transaction(book, this->account_, {.Date = "2024-01-06", .Cents = 7, .Status = "reconciled"});
  // Same book but another account, while the next one belongs to another book. Each checks a
  // different part of the scope.
  const Uuid elsewhere =
      rows.Transaction(book, rows.Account(book), {.Date = "2024-01-06", .Cents = 1'000, .Status = "cleared"});
  const auto other = rows.NewBook();
  const Uuid theirs =
      rows.Transaction(other.ID, rows.Account(other.ID), {.Date = "2024-01-06", .Cents = 3'000, .Status = "cleared"});

  // The sum is an operation of Write, so it needs an open write transaction even though it changes
  // nothing.
  auto sum = [&](const std::vector<Uuid>& ids) {
    return this->repo_->Written(this->ctx_,
                                [&](Write& w) { return w.SumTransactionAmounts(book, this->account_, ids); });
  };
  EXPECT_EQ(sum({}), 0);
  // -250 + 50 = -200; counting the repeated a twice would give -450.
  EXPECT_EQ(sum({a, b, a}), -200);
  EXPECT_EQ(sum({settled, elsewhere, theirs, Uuid::New()}), 0);

  // More ids than SQLite takes parameters in one statement, with a listed
  // twice far apart.
  std::vector<Uuid> many{a};
  for (int i = 0; i < 40'000; ++i) many.push_back(Uuid::New());
  // The two entries of a lie 20,000 places apart, so removing duplicates only within one batch of
  // parameters could miss the second and yield -450 instead of -200.
  many.insert(many.begin() + 20'000, a);
  many.push_back(b);
  EXPECT_EQ(sum(many), -200);
}

TYPED_TEST(ReconciliationServiceTest, FinishTakesAListPastTheParameterLimit) {
  auto& rows = *this->rows_;
  const Uuid a =
      rows.Transaction(this->book_.ID, this->account_, {.Date = "2024-01-05", .Cents = -250, .Status = "cleared"});
  const Uuid b =
      rows.Transaction(this->book_.ID, this->account_, {.Date = "2024-01-07", .Cents = 50, .Status = "cleared"});
  // The books balance only if both transactions count once: 1000 - 250 + 50 = 800.
  const Result r = this->Start("2024-01-31", "", 1'000, 800);

  // b stands at both ends of a list of 33,003 ids and a near its end, so the sum and the marking
  // both have to work through the whole list.
  std::vector<Uuid> ids{b};
  for (int i = 0; i < 33'000; ++i) ids.push_back(Uuid::New());
  ids.push_back(a);
  ids.push_back(b);
  const Reconciliation done = this->svc_->Finish(this->ctx_, this->book_.ID, r.Reconciliation.ID, ids);
  EXPECT_TRUE(done.CompletedAt.has_value());
  // Checks the marks as well as the completion, since a finish could complete the row and still
  // miss transactions late in the list.
  for (const Uuid& t : {a, b}) EXPECT_EQ(rows.MarksOf(t).ReconciliationID, r.Reconciliation.ID);
}

// Tries the two endings that a careless addition would accept: kMin + 1, which a wrapped total
// would equal, and kMax, which the clamped total equals. Both must be refused because the true
// total, kMax + 2, is neither.
TYPED_TEST(ReconciliationServiceTest, ATotalPastTheInt64RangeNeverCompletes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Uuid t =
      this->rows_->Transaction(this->book_.ID, this->account_, {.Date = "2024-01-05", .Cents = 2, .Status = "cleared"});
  // kMax + 2 wraps round to kMin + 1.
  for (int64_t ending : {kMin + 1, kMax}) {
    const Result r = this->Start("2024-01-31", "", kMax, ending);
    try {
      this->svc_->Finish(this->ctx_, this->book_.ID, r.Reconciliation.ID, {t});
      ADD_FAILURE() << "completed at an ending of " << ending;
    } catch (const platform::Error& e) {
      // The payload, not just the error code, is examined, because the reported total is what
      // shows the clamping.
      const auto* m = e.Payload<BalanceMismatchError>();
      ASSERT_NE(m, nullptr) << e.Message();
      EXPECT_EQ(m->ExpectedCents, ending);
      EXPECT_EQ(m->ActualCents, kMax) << "the total is reported at the bound it passed";
    }
    // The refused finish must leave the transaction unmarked.
    EXPECT_EQ(this->rows_->MarksOf(t).Status, "cleared");
    // Both rounds use the same statement date, so without this delete the second Start would be
    // refused as an overlap.
    this->svc_->Delete(this->ctx_, this->book_.ID, r.Reconciliation.ID);
  }
}

// Walks one reconciliation from its first edits to completion. The steps build on each other: the
// dates and balances left by one are what the next is checked against.
TYPED_TEST(ReconciliationServiceTest, EditsFollowTheRulesUntilCompleted) {
  const Uuid book = this->book_.ID;
  auto& svc = *this->svc_;
  const Result first = this->Start("2024-01-31", "2024-01-01", 1'500, 1'500);
  // An empty list sums to 0, so a statement whose two balances are both 1500 completes without
  // transactions. It then becomes the reference for February's starting balance.
  svc.Finish(this->ctx_, book, first.Reconciliation.ID, {});
  const Uuid id = this->Start("2024-02-29", "2024-02-01", 1'500, 2'000).Reconciliation.ID;

  // Its own dates are no overlap; the completed January is.
  EXPECT_EQ(svc.UpdateDates(this->ctx_, book, id, {"2024-02-29", "2024-02-01"}).Reconciliation.StatementDate,
            "2024-02-29");
  // 31 January is the last day of the completed period, and sharing one day is already an overlap.
  EXPECT_THAT(
      [&] {
        svc.UpdateDates(this->ctx_, book, id, {"2024-02-29", "2024-01-31"});
      },
      ThrowsCode(ErrOverlappingReconciliation));
  // The start would fall one day after the statement date, 29 February.
  EXPECT_THAT(
      [&] {
        svc.UpdateDates(this->ctx_, book, id, {"2024-02-29", "2024-03-01"});
      },
      ThrowsCode(ErrInvalidDateRange));
  const Result moved = svc.UpdateDates(this->ctx_, book, id, {"2024-03-31", ""});
  EXPECT_EQ(moved.Reconciliation.StatementDate, "2024-03-31");
  EXPECT_FALSE(moved.Reconciliation.StatementStartDate.has_value()) << "an empty start date removes it";

  // January ended at 1500, so a start of 1499 is one cent off and refused. The reference is still
  // January although the statement date has moved to March.
  EXPECT_THAT(
      [&] {
        svc.UpdateBalances(this->ctx_, book, id, {1'499, 2'000});
      },
      ThrowsCode(ErrStartingBalanceMismatch));
  // Besides checking a valid edit, this makes both balances equal, which lets the finish below
  // complete with an empty list.
  EXPECT_EQ(svc.UpdateBalances(this->ctx_, book, id, {1'500, 1'500}).Reconciliation.StatementEndingBalanceCents, 1'500);

  // A missing reconciliation wins over a bad date; a completed one takes no edit.
  EXPECT_THAT([&] { svc.UpdateDates(this->ctx_, book, Uuid::New(), {"2024-2-29", ""}); }, ThrowsCode(ErrNotFound));
  svc.Finish(this->ctx_, book, id, {});
  // The new dates would be acceptable by themselves; being completed is the only reason for the
  // refusal. The same holds for the empty finish two lines on, whose balances still match.
  EXPECT_THAT([&] { svc.UpdateDates(this->ctx_, book, id, {"2024-04-30", ""}); }, ThrowsCode(ErrAlreadyCompleted));
  EXPECT_THAT([&] { svc.UpdateBalances(this->ctx_, book, id, {1'500, 9}); }, ThrowsCode(ErrAlreadyCompleted));
  EXPECT_THAT([&] { svc.Finish(this->ctx_, book, id, {}); }, ThrowsCode(ErrAlreadyCompleted));
  // The store keeps a completed reconciliation as it is even when asked directly.
  auto& repo = *this->repo_;
  EXPECT_THAT([&] { repo.InWrite(this->ctx_, [&](Write& w) { w.UpdateBalances(book, id, 0, 0); }); },
              ThrowsCode(ErrAlreadyCompleted));
  // The same direct route with an unknown id: the store tells a missing row from a completed one.
  EXPECT_THAT(
      [&] {
        repo.InWrite(this->ctx_,
                     [&](Write& w) { w.UpdateDates(book, Uuid::New(), *parseDate("2024-04-30"), std::nullopt); });
      },
      ThrowsCode(ErrNotFound));
}

TYPED_TEST(ReconciliationServiceTest, TheOpeningBalanceFollowsTheLatestCompletedStatementBefore) {
  const Uuid book = this->book_.ID;
  // Two completed statements of the same date, as only a restore writes
  // them: the one completed later is the reference.
  this->svc_->CreateImportedBatch(
      this->ctx_, book, this->book_.UserID,
      {this->Restored("2024-01-31", "", 0, 100, "2024-02-01T10:00:00Z", "2024-02-01T11:00:00Z"),
       this->Restored("2024-01-31", "", 0, 200, "2024-02-01T10:00:00Z", "2024-02-02T11:00:00Z"),
       this->Restored("2024-03-31", "", 0, 300, "2024-04-01T10:00:00Z", "2024-04-01T11:00:00Z")});
  // In progress: never the reference.
  this->Start("2024-02-15", "2024-02-01", 200, 250);

  // 250 is the ending of the 15 February statement, which is still in progress. Were it the
  // reference, this start would pass.
  EXPECT_THAT([&] { this->Start("2024-02-20", "2024-02-16", 250, 0); }, ThrowsCode(ErrStartingBalanceMismatch));
  // 200 is the ending of the January statement completed on 2 February; the one completed a day
  // earlier ended at 100. March, at 300, lies after this statement date.
  EXPECT_NO_THROW(this->Start("2024-02-20", "2024-02-16", 200, 0)) << "compared with January, not March";
  // For a statement of 30 April the latest completed one before it is now March, so the expected
  // start changes to 300.
  EXPECT_NO_THROW(this->Start("2024-04-30", "2024-04-01", 300, 0));
  // The first statement of an account takes any opening balance.
  EXPECT_NO_THROW(this->Start("2024-01-31", "", -77, 0, this->rows_->Account(book)));
}

// Covers what a restore must keep (dates, times, source, completion) and then that a failed batch
// stores none of its rows.
TYPED_TEST(ReconciliationServiceTest, RestoreWritesTheReconciliationsAsGiven) {
  auto& svc = *this->svc_;
  const Uuid book = this->book_.ID;
  // An empty batch is valid and gives an empty result.
  EXPECT_TRUE(svc.CreateImportedBatch(this->ctx_, book, this->book_.UserID, {}).empty());

  // The offset of two hours makes 12:30:45.123 local time 10:30:45.123 in UTC; the milliseconds
  // must survive too.
  auto done =
      this->Restored("2024-01-31", "2024-01-01", 10, 20, "2024-02-01T12:30:45.123+02:00", "2024-02-03T08:00:00Z");
  done.Source = "import";
  // Leaves the source empty, which the service turns into "manual", and has neither a start date
  // nor a completion time.
  const auto open = this->Restored("2024-02-29", "", 20, 30, "2024-03-01T09:00:00Z", std::nullopt);
  const std::vector<Reconciliation> out = svc.CreateImportedBatch(this->ctx_, book, this->book_.UserID, {done, open});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].StatementDate, "2024-01-31");
  EXPECT_EQ(out[0].StatementStartDate, "2024-01-01");
  EXPECT_EQ(out[0].StartedAt.FormatRFC3339(), "2024-02-01T10:30:45.123Z") << "the same instant, in UTC";
  EXPECT_EQ(out[0].CompletedAt, *Timestamp::ParseRFC3339("2024-02-03T08:00:00Z"));
  EXPECT_EQ(out[0].Source, "import");
  EXPECT_EQ(out[1].StatementDate, "2024-02-29");
  EXPECT_FALSE(out[1].StatementStartDate.has_value());
  EXPECT_FALSE(out[1].CompletedAt.has_value()) << "no completion time: in progress";
  EXPECT_EQ(out[1].Source, "manual");
  for (const auto& r : out) {
    // Reads each row back through the service, so the returned times are compared with the stored
    // ones and not only with the input.
    EXPECT_EQ(svc.Get(this->ctx_, book, r.ID).Reconciliation.StartedAt, r.StartedAt);
  }

  // A bad date in the last row stores nothing of the batch.
  auto bad = this->Restored("2024-04-31", "", 0, 0, "2024-05-01T00:00:00Z", std::nullopt);
  // April has 30 days, so 2024-04-31 does not read. The valid row comes first to show that it is
  // not stored before the bad one is noticed.
  EXPECT_THAT(
      [&] {
        svc.CreateImportedBatch(this->ctx_, book, this->book_.UserID, {open, bad});
      },
      ThrowsCode(ErrInvalidDate));
  // A row the database refuses takes the rows before it along.
  auto elsewhere = open;
  elsewhere.AccountID = Uuid::New();
  // The dates are fine here, so the service passes the batch on and the unknown account is refused
  // only by the database.
  EXPECT_THROW(svc.CreateImportedBatch(this->ctx_, book, this->book_.UserID, {done, elsewhere}), platform::Error);
  // Still the two rows of the first batch: had either failed batch kept its valid first row, there
  // would be more.
  EXPECT_EQ(svc.ListByAccount(this->ctx_, book, this->account_).size(), 2u);
}

// Links overlap on purpose to show that the first one to claim a transaction wins, then follows
// the linked rows through listing and deletion.
TYPED_TEST(ReconciliationServiceTest, RestoreLinksEachTransactionOnce) {
  auto& rows = *this->rows_;
  auto& svc = *this->svc_;
  const Uuid book = this->book_.ID;
  const Uuid a = rows.Transaction(book, this->account_, {.Date = "2024-01-05", .Cents = 10, .Status = "cleared"});
  // Pending, so the test also shows that linking does not require a cleared transaction.
  const Uuid b = rows.Transaction(book, this->account_, {.Date = "2024-01-06", .Cents = 20, .Status = "pending"});
  const auto other = rows.NewBook();
  const Uuid theirs =
      rows.Transaction(other.ID, rows.Account(other.ID), {.Date = "2024-01-06", .Cents = 30, .Status = "cleared"});
  const auto recs = svc.CreateImportedBatch(
      this->ctx_, book, this->book_.UserID,
      {this->Restored("2024-01-31", "", 0, 10, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"),
       this->Restored("2024-02-29", "", 10, 30, "2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z")});
  ASSERT_EQ(recs.size(), 2u);

  svc.LinkImportedTransactionsBatch(this->ctx_, book, {});
  // The first link claims a, the second has no transactions, and the third lists a again beside b,
  // a transaction of another book and an unknown id. Only b is left for the third to mark, and the
  // ids it cannot mark cause no error.
  svc.LinkImportedTransactionsBatch(this->ctx_, book,
                                    {{recs[0].ID, {a}}, {recs[1].ID, {}}, {recs[1].ID, {a, b, theirs, Uuid::New()}}});
  const seed::Marks ma = rows.MarksOf(a);
  EXPECT_EQ(ma.Status, "reconciled");
  EXPECT_EQ(ma.ReconciliationID, recs[0].ID) << "an already reconciled transaction keeps its reconciliation";
  EXPECT_TRUE(ma.Reconciled);
  // The same version as b, which is listed once: the second listing of a did not write to it
  // again.
  EXPECT_EQ(ma.Version, 1);
  const seed::Marks mb = rows.MarksOf(b);
  EXPECT_EQ(mb.ReconciliationID, recs[1].ID);
  EXPECT_EQ(mb.Version, 1);
  EXPECT_EQ(rows.MarksOf(theirs).Status, "cleared") << "a transaction of another book is passed over";

  // The restored reconciliation behaves as any other: its transactions are
  // listed, and deleting it releases them.
  const Result got = svc.Get(this->ctx_, book, recs[1].ID);
  // Only b is listed, because a carries the id of the first reconciliation although the third link
  // named it too.
  ASSERT_EQ(got.Candidates.size(), 1u);
  EXPECT_EQ(got.Candidates[0].ID, b);
  svc.Delete(this->ctx_, book, recs[1].ID);
  // b was pending before it was linked; a delete sets "cleared" and does not bring back the
  // earlier status. The other reconciliation's transaction keeps its mark.
  EXPECT_EQ(rows.MarksOf(b).Status, "cleared");
  EXPECT_EQ(rows.MarksOf(a).Status, "reconciled");
}

}  // namespace
}  // namespace zorv::reconciliation
