// The transaction store on both engines: writes are all or nothing, versions
// guard updates and deletes, and the reads give back what was written in the
// order it was written.

#include "internal/transactions/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "db/core/errors.hpp"
#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/transactions/testsupport_test.hpp"

namespace zorv::transactions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Runs one set of tests against the store once per engine type E. SetUp puts a seed (books,
// accounts, envelopes, a user) and a repository on the same database. A test then writes through
// repo_ and checks the result twice over: through the store's own reads, and through plain SQL on
// seed_, which also shows rows the store would not list. Members are reached through `this->` in
// the test bodies because the base class depends on the template parameter. What a test expects
// holds for both engines, so none of them branches on E.
template <class E>
class TransactionStoreTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, not from this one.
    // Without this check the seed would be built on a database that was not set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<testsupport::Seed>(this->DB(), this->ctx_);
    repo_ = NewRepository(this->DB());
  }

  // A pending transaction of the seeded checking account with the single source mark "manual". The
  // splits are taken as given and not compared with `amount`, so a caller may leave them out or
  // pass ones that do not add up. Tests change single fields of the result for another account,
  // date or book.
  CreateTransactionParams params(int64_t amount, std::vector<EnvelopeAllocationInput> splits = {}) {
    CreateTransactionParams p;
    p.BookID = seed_->book;
    p.AccountID = seed_->checking;
    p.Date = *Date::Parse("2024-03-01");
    p.Payee = "Grocer";
    p.AmountCents = amount;
    p.Status = "pending";
    p.Allocations = std::move(splits);
    p.Sources = {"manual"};
    return p;
  }

  // The number of rows of `table` that belong to transaction `id`.
  int64_t count(std::string_view table, std::string_view column, Uuid id) {
    // `table` and `column` go into the statement as they are, so pass only fixed names; the id is
    // written as quoted text, which has to match how both engines compare the column.
    return seed_->Count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, id.String()));
  }

  std::unique_ptr<testsupport::Seed> seed_;
  std::shared_ptr<Repository> repo_;
};
// The type list must be registered before the first TYPED_TEST, which is instantiated once for
// each type in it.
ZORV_ENGINE_TEST_SUITE(TransactionStoreTest);

TYPED_TEST(TransactionStoreTest, CreateWritesRowSplitsAndSourcesAndGetReadsThemBack) {
  auto& s = *this->seed_;
  // The splits add up to the amount (-700 - 200 - 300 = -1200), and the last one has no envelope,
  // so the null envelope is written and read back as well.
  auto p = this->params(-1200, {{s.groceries, -700}, {s.expense, -200}, {std::nullopt, -300}});
  p.PostedDate = *Date::Parse("2024-03-02");
  p.Memo = "weekly";
  Transaction t = this->repo_->CreateTransaction(this->ctx_, p);

  EXPECT_EQ(t.Version, 1);
  EXPECT_EQ(t.Date.String(), "2024-03-01");
  ASSERT_TRUE(t.EnvelopeAllocations);
  ASSERT_THAT(*t.EnvelopeAllocations, SizeIs(3));

  Transaction read = this->repo_->GetTransaction(this->ctx_, s.book, t.ID);
  EXPECT_EQ(read.PostedDate, p.PostedDate);
  EXPECT_EQ(read.Memo, p.Memo);
  EXPECT_EQ(read.AmountCents, -1200);
  EXPECT_FALSE(read.EnvelopeAllocations) << "the row alone carries no splits";
  EXPECT_THAT(this->repo_->SourcesOf(this->ctx_, t.ID), ElementsAre("manual"));
  EXPECT_EQ(this->repo_->ReceiptIDOf(this->ctx_, s.book, t.ID), std::nullopt);

  // The splits come back in the order written, with the ids the create returned.
  auto splits = this->repo_->AllocationsByTransaction(this->ctx_, {t.ID});
  ASSERT_THAT(splits[t.ID], SizeIs(3));
  // Comparing by position is enough to show the order, since the three amounts differ: two splits
  // changing places would fail here.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(splits[t.ID][i].ID, (*t.EnvelopeAllocations)[i].ID);
    EXPECT_EQ(splits[t.ID][i].AmountCents, p.Allocations[i].AmountCents);
    EXPECT_EQ(splits[t.ID][i].EnvelopeID, p.Allocations[i].EnvelopeID);
  }

  // The id exists, but in the other book. A read is bound to the book it names, so this is
  // answered like an unknown id.
  EXPECT_THAT([&] { this->repo_->GetTransaction(this->ctx_, s.otherBook, t.ID); }, dbtest::ThrowsCode(ErrNotFound));
}

TYPED_TEST(TransactionStoreTest, CreateThatFailsLeavesNothingBehind) {
  auto& s = *this->seed_;
  // A source mark the schema refuses (SQLite too: a refused mark is no
  // silently skipped row), and a split naming an envelope that does not exist.
  auto bad_source = this->params(-500, {{s.expense, -500}});
  // A valid mark stands before the refused one, and likewise a valid split before the bad one in
  // `bad_split`, so the rollback has to take back the good parts too.
  bad_source.Sources = {"manual", "fax"};
  auto bad_split = this->params(-500, {{s.expense, -200}, {Uuid::New(), -300}});
  for (const auto& p : {bad_source, bad_split}) {
    EXPECT_THROW(this->repo_->CreateTransaction(this->ctx_, p), platform::Error);
  }
  // These counts cover whole tables, so they rely on the seed writing no transactions, splits or
  // marks of its own.
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transaction_envelope_allocations"), 0);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transaction_sources"), 0);
}

TYPED_TEST(TransactionStoreTest, AddTransactionSourcesKeepsOneRowPerNameAndRefusesUnknownNames) {
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{this->seed_->expense, -100}}));
  // The create already recorded "manual", so of these three names only "csv" adds a row: 1 + 1 =
  // 2.
  this->repo_->AddTransactionSources(this->ctx_, t.ID, {"manual", "csv", "manual"});
  EXPECT_THAT(this->repo_->SourcesOf(this->ctx_, t.ID), SizeIs(2));
  EXPECT_THROW(this->repo_->AddTransactionSources(this->ctx_, t.ID, {"fax"}), platform::Error);
  // The refused name raised an error and left the two earlier marks as they were.
  EXPECT_EQ(this->count("transaction_sources", "transaction_id", t.ID), 2);
}

TYPED_TEST(TransactionStoreTest, CreateTransactionsWritesAllInInputOrder) {
  auto& s = *this->seed_;
  // An empty batch is valid and answers an empty list, not an error.
  EXPECT_THAT(this->repo_->CreateTransactions(this->ctx_, {}), IsEmpty());
  auto a = this->params(-100, {{s.expense, -40}, {s.groceries, -60}});
  // The second transaction has neither splits nor marks, which shows that the details of the first
  // do not spill over to its neighbour in the batch.
  auto b = this->params(250, {});
  b.Sources = {};
  auto made = this->repo_->CreateTransactions(this->ctx_, {a, b});
  ASSERT_THAT(made, SizeIs(2));
  EXPECT_EQ(made[0].AmountCents, -100);
  EXPECT_EQ(made[1].AmountCents, 250);
  ASSERT_TRUE(made[0].EnvelopeAllocations);
  EXPECT_THAT(*made[0].EnvelopeAllocations, SizeIs(2));
  EXPECT_THAT(this->repo_->SourcesOf(this->ctx_, made[0].ID), ElementsAre("manual"));
  EXPECT_THAT(this->repo_->SourcesOf(this->ctx_, made[1].ID), IsEmpty());

  auto bad = this->params(-100, {{Uuid::New(), -100}});
  // `a` is valid and comes first, yet it must not stay: the count remains at the 2 rows of the
  // earlier batch, where a partial write would make it 3.
  EXPECT_THROW(this->repo_->CreateTransactions(this->ctx_, {a, bad}), platform::Error);
  EXPECT_EQ(s.Count("SELECT COUNT(*) FROM transactions"), 2);
}

TYPED_TEST(TransactionStoreTest, UpdateAtTheStoredVersionWritesAndReplacesEverySplit) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-1200, {{s.groceries, -1200}}));
  // The values are positional, in the order the struct declares its fields. A field inserted in
  // the middle of UpdateTransactionParams shifts all that follow, so change these lists along with
  // it. The 1 is the expected version, which is what a fresh transaction has.
  UpdateTransactionParams u{*Date::Parse("2024-04-02"),
                            std::nullopt,
                            "Market",
                            std::nullopt,
                            -900,
                            "cleared",
                            {{s.groceries, -900}},
                            1,
                            s.user};
  Transaction updated = this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u);

  EXPECT_EQ(updated.Version, 2);
  EXPECT_EQ(updated.Payee, "Market");
  EXPECT_EQ(updated.Status, "cleared");
  // Not strictly greater, because both writes may fall within the same step of the clock.
  EXPECT_GE(updated.UpdatedAt, t.UpdatedAt);
  ASSERT_TRUE(updated.EnvelopeAllocations);
  ASSERT_THAT(*updated.EnvelopeAllocations, SizeIs(1));
  EXPECT_NE((*updated.EnvelopeAllocations)[0].ID, (*t.EnvelopeAllocations)[0].ID) << "every split is new";
  // The modifier is checked in the column itself. Only one transaction exists in this test, so the
  // count needs no filter by id.
  EXPECT_EQ(s.Count(fmt::format("SELECT COUNT(*) FROM transactions WHERE last_modified_by = '{}'", s.user.String())),
            1);

  // An empty list leaves no split.
  u.Version = 2;
  // The first update raised the row to version 2, so the same parameters pass again only with
  // Version set to 2.
  u.Allocations = {};
  // The dereference relies on an update answering an empty list, not an absent one, when no split
  // is left. The account register differs here: it leaves the field unset for such a row.
  EXPECT_THAT(*this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u).EnvelopeAllocations, IsEmpty());
  EXPECT_EQ(this->count("transaction_envelope_allocations", "transaction_id", t.ID), 0);
}

TYPED_TEST(TransactionStoreTest, StaleVersionIsAConflictNamingTheLastModifierAndChangesNothing) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-1200, {{s.groceries, -1200}}));
  UpdateTransactionParams u{*Date::Parse("2024-04-02"),
                            std::nullopt,
                            "Market",
                            std::nullopt,
                            -900,
                            "cleared",
                            {{s.groceries, -900}},
                            1,
                            s.user};
  this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u);  // now at version 2, changed by s.user

  // Runs a write that should be refused and hands back a copy of its ConflictError, since the
  // payload belongs to the exception and ends with it. The answer is empty when the write goes
  // through or the error carries no such payload, so callers must assert that it is set before
  // reading it.
  auto conflict = [&](auto&& write) -> std::optional<ConflictError> {
    try {
      write();
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrConflict)) << e.Message();
      if (const auto* c = e.Payload<ConflictError>()) return *c;
    }
    return std::nullopt;
  };
  // u.Version is still 1 while the row is at 2, so this update is stale. The changed payee would
  // give it away below if it were written after all.
  u.Payee = "Stale";
  auto onUpdate = conflict([&] { this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u); });
  auto onDelete = conflict([&] { this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 1); });
  for (const auto& c : {onUpdate, onDelete}) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ExpectedVersion, 1);
    EXPECT_EQ(c->CurrentVersion, 2);
    EXPECT_EQ(c->ChangedByEmail, s.userEmail);
    EXPECT_EQ(c->Message(), "this transaction was changed by " + s.userEmail + " since you opened it");
  }
  Transaction read = this->repo_->GetTransaction(this->ctx_, s.book, t.ID);
  EXPECT_EQ(read.Payee, "Market");
  EXPECT_EQ(read.Version, 2);
  // One split is left: the refused update neither added its own nor removed the stored one, and
  // the refused delete took nothing with it.
  EXPECT_EQ(this->count("transaction_envelope_allocations", "transaction_id", t.ID), 1);

  // Without a modifier the conflict names nobody.
  u.Version = 2;
  u.ModifiedBy = std::nullopt;
  // This update is at the right version and raises the row to 3, which makes the delete at version
  // 2 below stale. It also overwrites the earlier modifier with null, so the conflict must not go
  // on naming s.user.
  this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u);
  auto anonymous = conflict([&] { this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 2); });
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->ChangedByEmail, "");
  EXPECT_EQ(anonymous->Message(), "this transaction was changed by someone else since you opened it");
}

TYPED_TEST(TransactionStoreTest, WritesToAGoneTransactionSayItWasDeleted) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -100}}));
  // Version 1 is the stored version, so in the calls on the other book nothing but the book can be
  // the reason for the refusal.
  UpdateTransactionParams u{t.Date, std::nullopt, "x", std::nullopt, -100, "pending", {}, 1, std::nullopt};
  // Another book's transaction is as gone as a deleted one.
  EXPECT_THAT([&] { this->repo_->UpdateTransaction(this->ctx_, s.otherBook, t.ID, u); },
              dbtest::ThrowsCode(ErrTransactionDeleted));
  EXPECT_THAT([&] { this->repo_->DeleteTransaction(this->ctx_, s.otherBook, t.ID, 1); },
              dbtest::ThrowsCode(ErrTransactionDeleted));

  // A second mark, so the delete has several dependent rows to clear. The delete at version 1
  // still succeeds after it: recording a source does not raise the version.
  this->repo_->AddTransactionSources(this->ctx_, t.ID, {"csv"});
  this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 1);
  EXPECT_EQ(this->count("transaction_envelope_allocations", "transaction_id", t.ID), 0);
  EXPECT_EQ(this->count("transaction_sources", "transaction_id", t.ID), 0);

  // Each lambda has a type of its own; std::function gives both the same one, so that the list can
  // hold them. ADD_FAILURE in the loop records the missing error and goes on, so the second write
  // is tried as well.
  for (auto write : {std::function<void()>([&] { this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u); }),
                     std::function<void()>([&] { this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 1); })}) {
    try {
      write();
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrTransactionDeleted));
      EXPECT_EQ(e.Message(), "this transaction was deleted by someone else") << "no words in front on any engine";
    }
  }
}

TYPED_TEST(TransactionStoreTest, AVersionReadThatFailsIsNotTakenForADeletion) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -100}}));
  // The follow-up read joins the users; without that table it fails.
  s.Exec("ALTER TABLE users RENAME TO users_away");
  // The stored version is 1, so a write at 7 matches no row and the store has to find out why.
  // That second read is the one that fails here.
  UpdateTransactionParams u{t.Date, std::nullopt, "x", std::nullopt, -100, "pending", {}, 7, std::nullopt};
  for (auto write : {std::function<void()>([&] { this->repo_->UpdateTransaction(this->ctx_, s.book, t.ID, u); }),
                     std::function<void()>([&] { this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 7); })}) {
    try {
      write();
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      // The transaction still exists, so the failure must come out as an error of its own.
      // Reporting it as a deletion or a conflict would tell the user something nobody has
      // established.
      EXPECT_FALSE(e.Is(ErrTransactionDeleted)) << e.Message();
      EXPECT_FALSE(e.Is(ErrConflict)) << e.Message();
    }
  }
}

TYPED_TEST(TransactionStoreTest, AssignEnvelopeIsAllOrNothingAndRaisesEachVersionOnce) {
  auto& s = *this->seed_;
  // Each call is a write transaction of its own, and Written passes on what the lambda returns,
  // here the assigned transactions.
  auto assign = [&](Uuid book, const std::vector<Uuid>& ids, std::optional<Uuid> envelope) {
    return this->repo_->Written(this->ctx_,
                                [&](Write& w) { return w.AssignEnvelope(book, ids, envelope, s.user); });
  };
  auto a = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -40}, {s.expense, -60}}));
  auto b = this->repo_->CreateTransaction(this->ctx_, this->params(250, {{s.income, 250}}));

  // The unknown id comes after two valid ones. `a` must still have its two splits (-40 and -60)
  // and version 1 afterwards, so nothing done for the first ids may stay.
  EXPECT_THAT([&] { assign(s.book, {a.ID, b.ID, Uuid::New()}, s.groceries); }, dbtest::ThrowsCode(ErrNotFound));
  EXPECT_EQ(this->count("transaction_envelope_allocations", "transaction_id", a.ID), 2);

  EXPECT_EQ(this->repo_->GetTransaction(this->ctx_, s.book, a.ID).Version, 1);

  // An id given twice is listed twice, moved and raised once.
  auto done = assign(s.book, {b.ID, a.ID, b.ID}, s.groceries);
  ASSERT_THAT(done, SizeIs(3));
  EXPECT_EQ(done[0].ID, b.ID);
  EXPECT_EQ(done[2].ID, b.ID);
  for (const auto& t : done) {
    // `b` is named twice but goes from 1 to 2, not to 3.
    EXPECT_EQ(t.Version, 2);
    ASSERT_THAT(*t.EnvelopeAllocations, SizeIs(1));
    EXPECT_EQ((*t.EnvelopeAllocations)[0].EnvelopeID, s.groceries);
    // The old splits are merged into one of the whole amount: for `a`, -40 and -60 become a single
    // -100.
    EXPECT_EQ((*t.EnvelopeAllocations)[0].AmountCents, t.AmountCents);
  }
  EXPECT_EQ(this->count("transaction_envelope_allocations", "transaction_id", b.ID), 1);
  for (const auto& t : {a, b}) EXPECT_EQ(this->repo_->GetTransaction(this->ctx_, s.book, t.ID).Version, 2);

  // Unassigned: one split of the whole amount without an envelope.
  auto none = assign(s.book, {a.ID}, std::nullopt);
  EXPECT_EQ((*none[0].EnvelopeAllocations)[0].EnvelopeID, std::nullopt);
}

TYPED_TEST(TransactionStoreTest, AssignAllocationsEnvelopeTouchesOnlySplitsOfTheBook) {
  auto& s = *this->seed_;
  // InWrite is enough here, as AssignAllocationsEnvelope returns nothing; the result is read back
  // from the store afterwards.
  auto assign = [&](Uuid book, const std::vector<Uuid>& ids, std::optional<Uuid> envelope) {
    this->repo_->InWrite(this->ctx_, [&](Write& w) { w.AssignAllocationsEnvelope(book, ids, envelope, s.user); });
  };
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -40}, {s.expense, -60}}));
  auto first = (*t.EnvelopeAllocations)[0].ID;
  auto second = (*t.EnvelopeAllocations)[1].ID;

  // `first` is a real split, but of s.book. Named under the other book it counts as unknown.
  EXPECT_THAT([&] { assign(s.otherBook, {first}, s.groceries); }, dbtest::ThrowsCode(ErrAllocationNotFound));
  // The valid split is named first, so the check below that it is still on `expense` shows that
  // the whole call was undone.
  EXPECT_THAT([&] { assign(s.book, {first, Uuid::New()}, s.groceries); }, dbtest::ThrowsCode(ErrAllocationNotFound));
  // `auto` makes a copy of the list. The map is a temporary that ends with this statement, so a
  // reference into it would dangle.
  auto unchanged = this->repo_->AllocationsByTransaction(this->ctx_, {t.ID})[t.ID];
  EXPECT_EQ(unchanged[0].EnvelopeID, s.expense);

  assign(s.book, {second}, s.groceries);
  auto changed = this->repo_->AllocationsByTransaction(this->ctx_, {t.ID})[t.ID];
  EXPECT_EQ(changed[0].EnvelopeID, s.expense);
  EXPECT_EQ(changed[1].EnvelopeID, s.groceries);
  EXPECT_EQ(changed[1].AmountCents, -60);
  // Refused assignments left the version; two splits of one transaction raise it once.
  EXPECT_EQ(this->repo_->GetTransaction(this->ctx_, s.book, t.ID).Version, 2);
  // Both splits belong to the same transaction, so the version goes from 2 to 3 and not to 4.
  assign(s.book, {first, second}, s.expense);
  EXPECT_EQ(this->repo_->GetTransaction(this->ctx_, s.book, t.ID).Version, 3);
}

TYPED_TEST(TransactionStoreTest, ReplaceAllocationsWritesTheListInOrder) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -100}}));
  std::vector<EnvelopeAllocationInput> split;
  // Eight distinct amounts, -10 to -17, on alternating envelopes, so any change of order shows.
  // They add up to -108 while the transaction has -100: without `amountCents` the store compares
  // no amounts, and matching the sum is left to the caller.
  for (int i = 0; i < 8; ++i) split.push_back({i % 2 ? s.groceries : s.expense, -10 - i});
  auto written = this->repo_->ReplaceAllocations(this->ctx_, s.book, t.ID, split);
  auto read = this->repo_->AllocationsByTransaction(this->ctx_, {t.ID})[t.ID];
  ASSERT_THAT(read, SizeIs(8));
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(read[i].ID, written[i].ID);
    EXPECT_EQ(read[i].AmountCents, split[i].AmountCents);
  }
  EXPECT_THAT(this->repo_->ReplaceAllocations(this->ctx_, s.book, t.ID, {}), IsEmpty());
  // The map itself is empty, since a transaction without splits has no entry in it.
  EXPECT_THAT(this->repo_->AllocationsByTransaction(this->ctx_, {t.ID}), IsEmpty());
}

// A re-split racing an edit or a delete: the splits were made for the amount
// read before, so a changed amount is a conflict and a gone row is deleted.
TYPED_TEST(TransactionStoreTest, ReplaceAllocationsChecksTheRowUnderItsLock) {
  auto& s = *this->seed_;
  auto t = this->repo_->CreateTransaction(this->ctx_, this->params(-100, {{s.expense, -100}}));
  const std::vector<EnvelopeAllocationInput> split{{s.groceries, -40}, {s.expense, -60}};
  // The splits do add up to the row's -100. What is refused is the -90, the amount the caller
  // believes the row has, so the check is on the row's amount and not on the sum of the splits.
  EXPECT_THAT([&] { this->repo_->ReplaceAllocations(this->ctx_, s.book, t.ID, split, -90); },
              dbtest::ThrowsCode(ErrConflict));
  EXPECT_THAT(this->repo_->AllocationsByTransaction(this->ctx_, {t.ID})[t.ID], SizeIs(1));
  EXPECT_THAT(this->repo_->ReplaceAllocations(this->ctx_, s.book, t.ID, split, -100), SizeIs(2));

  // Version 1 still matches, because the store's ReplaceAllocations does not raise the version. A
  // caller that needs it raised has to do so itself, through Write::RaiseVersion.
  this->repo_->DeleteTransaction(this->ctx_, s.book, t.ID, 1);
  EXPECT_THAT([&] { this->repo_->ReplaceAllocations(this->ctx_, s.book, t.ID, split, -100); },
              dbtest::ThrowsCode(ErrTransactionDeleted));
  EXPECT_THAT(this->repo_->AllocationsByTransaction(this->ctx_, {t.ID}), IsEmpty());
}

// A link racing an edit or a delete of a leg: the legs' splits would be
// written for amounts no longer there, so nothing is linked.
TYPED_TEST(TransactionStoreTest, TransferLinkChecksTheLegsUnderTheirLocks) {
  auto& s = *this->seed_;
  auto out = this->repo_->CreateTransaction(this->ctx_, this->params(-500, {{s.expense, -500}}));
  auto p = this->params(500, {{s.income, 500}});
  p.AccountID = s.savings;
  auto in = this->repo_->CreateTransaction(this->ctx_, p);
  EXPECT_THAT(
      [&] {
        // The two amounts balance each other but neither is what its row holds (-500 and 500), so
        // balancing legs alone are not enough.
        this->repo_->CreateTransferLink(this->ctx_, {{out.ID, -400}, {in.ID, 400}}, Uuid::New());
      },
      dbtest::ThrowsCode(ErrConflict));
  // A link would have replaced this split by one without an envelope, so finding `expense` shows
  // the leg was left alone.
  EXPECT_EQ(this->repo_->AllocationsByTransaction(this->ctx_, {out.ID})[out.ID].at(0).EnvelopeID, s.expense);

  this->repo_->DeleteTransaction(this->ctx_, s.book, in.ID, 1);
  EXPECT_THAT(
      [&] {
        // The amounts are right this time; the deleted leg alone stops the link. The leg that
        // still exists must keep its split, which is checked below.
        this->repo_->CreateTransferLink(this->ctx_, {{out.ID, -500}, {in.ID, 500}}, Uuid::New());
      },
      dbtest::ThrowsCode(ErrTransactionDeleted));
  EXPECT_FALSE(this->repo_->GetTransaction(this->ctx_, s.book, out.ID).TransferAccountName);
  EXPECT_EQ(this->repo_->AllocationsByTransaction(this->ctx_, {out.ID})[out.ID].at(0).EnvelopeID, s.expense);
}

TYPED_TEST(TransactionStoreTest, TransferPartnersReceiptsAndSourcesByBook) {
  auto& s = *this->seed_;
  auto out = this->repo_->CreateTransaction(this->ctx_, this->params(-500, {{std::nullopt, -500}}));
  auto p = this->params(500, {{std::nullopt, 500}});
  p.AccountID = s.savings;
  auto in = this->repo_->CreateTransaction(this->ctx_, p);
  // A transaction without a partner and the only one with a receipt, so that the maps below can be
  // seen to leave rows out.
  auto lone = this->repo_->CreateTransaction(this->ctx_, this->params(-1, {{s.expense, -1}}));
  s.Link(out.ID, in.ID);
  Uuid receipt = s.Receipt(lone.ID);

  auto names = this->repo_->TransferAccountNames(this->ctx_, {out.ID, in.ID, lone.ID});
  // `lone` has no entry instead of an empty name. Each leg gets the account of the other one:
  // `out` is in checking and reads "Savings".
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names[out.ID], "Savings");
  EXPECT_EQ(names[in.ID], "Checking");
  EXPECT_THAT(this->repo_->TransferAccountNames(this->ctx_, {}), IsEmpty());

  EXPECT_EQ(this->repo_->ReceiptIDOf(this->ctx_, s.book, lone.ID), receipt);
  EXPECT_EQ(this->repo_->ReceiptIDOf(this->ctx_, s.otherBook, lone.ID), std::nullopt);
  auto receipts = this->repo_->ListReceiptIDsByBook(this->ctx_, s.book);
  EXPECT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[lone.ID], receipt);

  auto sources = this->repo_->ListSourcesByBook(this->ctx_, s.book);
  // The size counts transactions, not marks: each of the three was created with "manual".
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_THAT(this->repo_->ListSourcesByBook(this->ctx_, s.otherBook), IsEmpty());
}

// The register reads splits, marks, receipts and partner names for its own
// account only: a transfer's other leg, a row of another account and a row of
// the other book stay out, and each detail lands on its row.
TYPED_TEST(TransactionStoreTest, TheRegisterCarriesItsOwnRowsDetails) {
  auto& s = *this->seed_;
  auto out = this->repo_->CreateTransaction(this->ctx_, this->params(-500, {{std::nullopt, -500}}));
  auto p = this->params(500, {{std::nullopt, 500}});
  p.AccountID = s.savings;
  // The other leg is given the earliest date of all, so it would take the first place in the
  // register if it were let in.
  p.Date = *Date::Parse("2024-02-01");
  auto in = this->repo_->CreateTransaction(this->ctx_, p);
  s.Link(out.ID, in.ID);
  // Starting again from params() also puts the account back to checking, which the savings leg had
  // changed.
  p = this->params(-1200, {{s.groceries, -700}, {s.expense, -200}, {std::nullopt, -300}});
  p.Date = *Date::Parse("2024-02-15");
  p.Sources = {"csv"};
  auto split = this->repo_->CreateTransaction(this->ctx_, p);
  this->repo_->AddTransactionSources(this->ctx_, split.ID, {"receipt"});
  const Uuid receipt = s.Receipt(split.ID);
  // Between them a row with neither splits nor sources.
  p = this->params(-40);
  p.Date = *Date::Parse("2024-02-20");
  p.Sources.clear();
  auto bare = this->repo_->CreateTransaction(this->ctx_, p);
  auto elsewhere = this->params(-9, {{std::nullopt, -9}});
  elsewhere.BookID = s.otherBook;
  elsewhere.AccountID = s.otherAccount;
  (void)this->repo_->CreateTransaction(this->ctx_, elsewhere);

  // Three of the five transactions belong here, dated February 15 (`split`), February 20 (`bare`)
  // and March 1 (`out`). `out` was created first but comes last, so the order is that of the dates
  // and not of creation.
  auto rows = this->repo_->ListAccountRegister(this->ctx_, s.book, s.checking);
  ASSERT_THAT(rows, SizeIs(3));
  const Transaction& first = rows[0];  // oldest first
  const Transaction& second = rows[2];
  EXPECT_EQ(rows[1].ID, bare.ID);
  EXPECT_EQ(rows[1].AccountID, s.checking);
  EXPECT_FALSE(rows[1].EnvelopeAllocations) << "no splits: null, not an empty list";
  EXPECT_THAT(rows[1].Sources.value(), IsEmpty());
  EXPECT_EQ(first.ID, split.ID);
  EXPECT_EQ(first.ReceiptID, receipt);
  EXPECT_EQ(first.TransferAccountName, std::nullopt);
  EXPECT_THAT(first.Sources.value(), ElementsAre("csv", "receipt"));
  ASSERT_TRUE(first.EnvelopeAllocations);
  ASSERT_THAT(*first.EnvelopeAllocations, SizeIs(3));
  EXPECT_EQ((*first.EnvelopeAllocations)[0].EnvelopeID, s.groceries);
  EXPECT_EQ((*first.EnvelopeAllocations)[2].AmountCents, -300);

  EXPECT_EQ(second.ID, out.ID);
  EXPECT_EQ(second.TransferAccountName, "Savings");
  EXPECT_EQ(second.ReceiptID, std::nullopt);
  EXPECT_THAT(second.Sources.value(), ElementsAre("manual"));
  ASSERT_TRUE(second.EnvelopeAllocations);
  EXPECT_THAT(*second.EnvelopeAllocations, SizeIs(1));

  // The account exists but is not in that book. The listing is empty then and raises no error.
  EXPECT_THAT(this->repo_->ListAccountRegister(this->ctx_, s.otherBook, s.checking), IsEmpty());
}

// Splits and partner names read for a whole book or for an envelope's
// transactions: every split of each such transaction, in the order written,
// and nothing of the other book.
TYPED_TEST(TransactionStoreTest, SplitsAndPartnerNamesByBookAndByEnvelope) {
  auto& s = *this->seed_;
  auto out = this->repo_->CreateTransaction(this->ctx_, this->params(-500, {{s.groceries, -500}}));
  auto p = this->params(500, {{std::nullopt, 500}});
  p.AccountID = s.savings;
  auto in = this->repo_->CreateTransaction(this->ctx_, p);
  s.Link(out.ID, in.ID);
  auto split = this->repo_->CreateTransaction(
      this->ctx_, this->params(-1200, {{s.expense, -200}, {s.groceries, -700}, {std::nullopt, -300}}));
  auto elsewhere = this->params(-9, {{std::nullopt, -9}});
  elsewhere.BookID = s.otherBook;
  elsewhere.AccountID = s.otherAccount;
  auto other = this->repo_->CreateTransaction(this->ctx_, elsewhere);

  // Reduces a transaction's splits to envelope and amount, so they can be compared without the ids
  // the store gave them. It looks up with find because the map is const; an id without an entry
  // gives an empty list.
  auto splitsOf = [](const AllocationMap& m, Uuid id) {
    std::vector<std::pair<std::optional<Uuid>, int64_t>> out;
    if (auto it = m.find(id); it != m.end()) {
      for (const auto& a : it->second) out.emplace_back(a.EnvelopeID, a.AmountCents);
    }
    return out;
  };
  using Split = std::pair<std::optional<Uuid>, int64_t>;
  const std::vector<Split> splitParts{{s.expense, -200}, {s.groceries, -700}, {std::nullopt, -300}};

  auto book = this->repo_->AllocationsByBook(this->ctx_, s.book);
  // Three entries: `out`, `in` and `split`. The transaction of the other book has none.
  EXPECT_EQ(book.size(), 3u);
  EXPECT_EQ(splitsOf(book, split.ID), splitParts);
  EXPECT_EQ(splitsOf(book, in.ID), (std::vector<Split>{{std::nullopt, 500}}));
  EXPECT_FALSE(book.contains(other.ID));
  auto names = this->repo_->TransferAccountNamesByBook(this->ctx_, s.book);
  EXPECT_EQ(names, (NameMap{{out.ID, "Savings"}, {in.ID, "Checking"}}));

  // `in` is missing because its one split has no envelope. `split` qualifies through its second
  // split alone, yet all three must come back: the envelope selects transactions, not splits.
  auto groceries = this->repo_->AllocationsOfEnvelopeTransactions(this->ctx_, s.book, s.groceries);
  EXPECT_EQ(groceries.size(), 2u);
  EXPECT_EQ(splitsOf(groceries, split.ID), splitParts);
  EXPECT_EQ(splitsOf(groceries, out.ID), (std::vector<Split>{{s.groceries, -500}}));
  // `split` is on the envelope but has no partner, and `in` has a partner but no split on the
  // envelope, which leaves `out` alone.
  EXPECT_EQ(this->repo_->TransferAccountNamesOfEnvelope(this->ctx_, s.book, s.groceries),
            (NameMap{{out.ID, "Savings"}}));
  // The envelope is in use, but only in s.book; asked for under the other book it must bring up
  // nothing.
  EXPECT_THAT(this->repo_->AllocationsOfEnvelopeTransactions(this->ctx_, s.otherBook, s.groceries), IsEmpty());
  EXPECT_THAT(this->repo_->TransferAccountNamesByBook(this->ctx_, s.otherBook), IsEmpty());
}

}  // namespace
}  // namespace zorv::transactions
