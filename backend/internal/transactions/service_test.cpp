// The operations other subsystems call (bank synchronisation, statement
// import, the restore of a backup) and the store's writes behind merges,
// links and initial balances, on both engines.

#include "internal/transactions/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/transactions/testsupport_test.hpp"

namespace zorv::transactions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

template <class E>
class TransactionServiceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<testsupport::Seed>(this->DB(), this->ctx_);
    accounts_ = std::make_unique<accounts::Service>(accounts::NewRepository(this->DB()));
    envelopes_ = std::make_unique<envelopes::Service>(envelopes::NewRepository(this->DB()), *accounts_);
    rules_ = std::make_unique<assignmentrules::Service>(assignmentrules::NewRepository(this->DB()));
    repo_ = NewRepository(this->DB()).release();
    svc_ = std::make_unique<Service>(std::unique_ptr<Repository>(repo_), *accounts_, *envelopes_, rules_.get());
  }

  // A transaction in the checking account on a March 2024 day, split as given.
  Transaction make(int64_t amount, std::vector<EnvelopeAllocationInput> splits, int day = 1,
                   const std::string& payee = "Grocer", Uuid account = {}) {
    Params p;
    p.Date = fmt::format("2024-03-{:02}", day);
    p.Payee = payee;
    p.AmountCents = amount;
    p.Envelopes = std::move(splits);
    return svc_->Create(this->ctx_, seed_->book, account.IsNil() ? seed_->checking : account, p);
  }
  SyncedParams synced(int64_t amount, const std::string& payee = "Corner Shop") {
    return SyncedParams{*Date::Parse("2024-03-10"), std::nullopt, payee, std::nullopt, amount, false};
  }
  void rule(const std::string& pattern, Uuid envelope) { seed_->Rule(seed_->book, pattern, envelope); }
  Uuid envelope(const std::string& name) { return seed_->Envelope(seed_->book, name, seed_->stack); }
  std::optional<Uuid> onlyEnvelope(const Transaction& t) {
    EXPECT_TRUE(t.EnvelopeAllocations && t.EnvelopeAllocations->size() == 1);
    return t.EnvelopeAllocations && !t.EnvelopeAllocations->empty() ? t.EnvelopeAllocations->front().EnvelopeID
                                                                    : std::nullopt;
  }
  int64_t count(const std::string& sql) { return seed_->Count(sql); }

  std::unique_ptr<testsupport::Seed> seed_;
  std::unique_ptr<accounts::Service> accounts_;
  std::unique_ptr<envelopes::Service> envelopes_;
  std::unique_ptr<assignmentrules::Service> rules_;
  Repository* repo_ = nullptr;  // owned by svc_
  std::unique_ptr<Service> svc_;
};
ZORV_ENGINE_TEST_SUITE(TransactionServiceTest);

TYPED_TEST(TransactionServiceTest, SyncedRowsGoToIncomeOrTheExpenseEnvelopeThatRulesAndHistoryChoose) {
  auto& s = *this->seed_;
  auto& svc = *this->svc_;
  this->rule("shop", s.groceries);
  // Money in goes to Income whatever a rule says; money out follows the rule.
  Transaction in = svc.CreateSynced(this->ctx_, s.book, s.checking, this->synced(250000));
  EXPECT_EQ(this->onlyEnvelope(in), s.income);
  EXPECT_EQ(in.Status, "cleared");
  EXPECT_THAT(*in.Sources, ElementsAre("simplefin"));
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transaction_sources WHERE source = 'simplefin' AND transaction_id = '" +
                        in.ID.String() + "'"),
            1);
  EXPECT_EQ(this->onlyEnvelope(svc.CreateSynced(this->ctx_, s.book, s.checking, this->synced(-4599))), s.groceries);

  // Without a rule, the latest earlier transaction of the payee (any case)
  // names the envelope, unless that envelope is Income.
  Uuid fuel = this->envelope("Fuel");
  this->make(-100, {{fuel, -100}}, 2, "PETROL STATION");
  EXPECT_EQ(this->onlyEnvelope(svc.CreateSynced(this->ctx_, s.book, s.checking, this->synced(-4599, "Petrol Station"))),
            fuel);
  this->make(100, {{s.income, 100}}, 11, "petrol station");
  EXPECT_EQ(this->onlyEnvelope(svc.CreateSynced(this->ctx_, s.book, s.checking, this->synced(-4599, "Petrol Station"))),
            s.expense);

  // Zero: one split of 0 without envelope; pending as the bank says.
  auto zero = this->synced(0);
  zero.Pending = true;
  Transaction z = svc.CreateSynced(this->ctx_, s.book, s.checking, zero);
  EXPECT_EQ(this->onlyEnvelope(z), std::nullopt);
  EXPECT_EQ(z.Status, "pending");
  EXPECT_THAT([&] { svc.CreateSynced(this->ctx_, s.book, s.otherAccount, this->synced(-1)); },
              dbtest::ThrowsCode(ErrAccountNotFound));
}

TYPED_TEST(TransactionServiceTest, UpdateSyncedKeepsOneSplitOrCollapsesToTheFirstEnvelope) {
  auto& s = *this->seed_;
  auto& svc = *this->svc_;
  Uuid a = this->envelope("A");
  Uuid b = this->envelope("B");
  struct Case {
    std::string what;
    std::vector<EnvelopeAllocationInput> splits;
    int64_t amount;  // the bank's new amount (the old one is -4599)
    std::optional<Uuid> want;
  } cases[] = {
      {"one split, same amount", {{a, -4599}}, -4599, a},
      {"one split, new amount", {{a, -4599}}, -4699, a},
      {"a split, same amount", {{a, -3000}, {b, -1599}}, -4599, a},
      {"no envelope, same amount", {}, -4599, std::nullopt},
      {"no envelope, new amount", {}, -4699, s.expense},
  };
  for (const auto& c : cases) {
    Transaction t = this->make(-4599, c.splits);
    if (c.splits.empty()) {
      s.Exec("UPDATE transaction_envelope_allocations SET envelope_id = NULL WHERE transaction_id = '" + t.ID.String() +
             "'");
    }
    auto p = this->synced(c.amount, c.what);  // a payee with no history
    p.Pending = true;
    Transaction u = svc.UpdateSynced(this->ctx_, s.book, t.ID, p);
    EXPECT_EQ(this->onlyEnvelope(u), c.want) << c.what;
    EXPECT_EQ(u.EnvelopeAllocations->front().AmountCents, c.amount) << c.what;
    EXPECT_EQ(u.Version, 2) << c.what;
    EXPECT_EQ(u.Status, "pending") << c.what;
  }

  Transaction reconciled = this->make(-100, {{a, -100}});
  s.Exec("UPDATE transactions SET status = 'reconciled' WHERE id = '" + reconciled.ID.String() + "'");
  EXPECT_THAT([&] { svc.UpdateSynced(this->ctx_, s.book, reconciled.ID, this->synced(-200)); },
              dbtest::ThrowsCode(ErrTransactionLocked));
  EXPECT_EQ(svc.Get(this->ctx_, s.book, reconciled.ID).AmountCents, -100);
}

TYPED_TEST(TransactionServiceTest, AddSourcesTakesOnlyKnownNames) {
  auto& s = *this->seed_;
  Transaction t = this->make(-100, {});
  try {
    this->svc_->AddSources(this->ctx_, s.book, t.ID, {"csv", "qfx"});
    ADD_FAILURE() << "qfx was taken";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrUnknownSource));
    EXPECT_EQ(e.Message(), "unknown transaction source \"qfx\"");
  }
  EXPECT_THAT(*this->svc_->Get(this->ctx_, s.book, t.ID).Sources, ElementsAre("manual"));
  this->svc_->AddSources(this->ctx_, s.book, t.ID, {"csv", "csv"});
  EXPECT_THAT(this->svc_->Get(this->ctx_, s.book, t.ID).Sources, testing::Optional(SizeIs(2)));
  EXPECT_THAT([&] { this->svc_->AddSources(this->ctx_, s.otherBook, t.ID, {"csv"}); }, dbtest::ThrowsCode(ErrNotFound));
}

TYPED_TEST(TransactionServiceTest, NearDuplicatesLieWithinTwoDaysAtTheSameAmount) {
  auto& s = *this->seed_;
  std::vector<Uuid> ids;
  for (int day : {7, 8, 10, 12, 13}) ids.push_back(this->make(-500, {}, day).ID);
  this->make(-501, {}, 10);
  this->make(-500, {}, 10, "Grocer", s.savings);
  auto found = this->svc_->FindNearDuplicates(this->ctx_, s.book, s.checking, -500, *Date::Parse("2024-03-10"), ids[2]);
  ASSERT_THAT(found, SizeIs(2));
  EXPECT_EQ(found[0].ID, ids[1]);
  EXPECT_EQ(found[1].ID, ids[3]);
}

TYPED_TEST(TransactionServiceTest, UnreconcileClearsAReconciledTransactionOnly) {
  auto& s = *this->seed_;
  Transaction cleared = this->make(-100, {});
  Transaction done = this->make(-200, {});
  s.Reconcile(s.book, s.checking, s.user, {done.ID});
  Transaction back = this->svc_->Unreconcile(this->ctx_, s.book, done.ID);
  EXPECT_EQ(back.Status, "cleared");
  EXPECT_EQ(back.ReconciliationID, std::nullopt);
  EXPECT_EQ(back.Version, 2);
  Transaction same = this->svc_->Unreconcile(this->ctx_, s.book, cleared.ID);
  EXPECT_EQ(same.Status, "pending");
  EXPECT_EQ(same.Version, 1);
  EXPECT_THAT([&] { this->svc_->Unreconcile(this->ctx_, s.otherBook, done.ID); }, dbtest::ThrowsCode(ErrNotFound));
}

TYPED_TEST(TransactionServiceTest, RestoreChecksEveryRowBeforeWritingAny) {
  auto& s = *this->seed_;
  auto row = [&](int64_t amount, std::vector<EnvelopeAllocationInput> splits = {},
                 std::vector<std::string> sources = {}) {
    RestoreParams r;
    r.AccountID = s.checking;
    r.Params.Date = "2024-03-01";
    r.Params.Payee = "Restored";
    r.Params.AmountCents = amount;
    r.Params.AllowZeroAmount = true;
    r.Params.Envelopes = std::move(splits);
    r.Sources = std::move(sources);
    return r;
  };
  auto reconciled = row(-100);
  reconciled.Params.Status = "reconciled";
  auto elsewhere = row(-100);
  elsewhere.AccountID = s.otherAccount;
  auto zero = row(0);
  zero.Params.AllowZeroAmount = false;
  struct Bad {
    RestoreParams row;
    const platform::ErrorCode* code;
  } bad[] = {
      {reconciled, &ErrInvalidStatus},
      {elsewhere, &ErrAccountNotFound},
      {zero, &ErrZeroAmount},
      {row(-100, {{s.groceries, -60}, {s.expense, -39}}), &ErrAllocationMismatch},
      {row(-100, {{std::nullopt, -100}}), &ErrEnvelopeNotFound},
      {row(-100, {{Uuid::New(), -100}}), &ErrEnvelopeNotFound},
  };
  for (const auto& b : bad) {
    // The bad row comes last: the good one before it is not written either.
    EXPECT_THAT([&] { this->svc_->CreateRestored(this->ctx_, s.book, {row(-5), b.row}); }, dbtest::ThrowsCode(*b.code));
  }
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions"), 0);

  // Sources outside the known names are dropped; the sign rule is not
  // applied; rows without splits take the default; zero has no envelope.
  auto made = this->svc_->CreateRestored(
      this->ctx_, s.book,
      {row(-100, {}, {"ofx", "qfx"}), row(250, {{s.groceries, 250}}), row(0), row(700, {}, {"qfx"}),
       row(-90, {{s.expense, -30}, {s.groceries, -60}})});
  ASSERT_THAT(made, SizeIs(5));
  // Each answer is its row as a read finds it, in the order given, splits
  // in their order.
  for (const Transaction& t : made) {
    Transaction read = this->svc_->Get(this->ctx_, s.book, t.ID);
    if (read.Sources && read.Sources->empty()) read.Sources.reset();
    EXPECT_EQ(platform::json::Encode(t), platform::json::Encode(read));
  }
  EXPECT_THAT(*made[4].EnvelopeAllocations,
              ElementsAre(testing::Field(&EnvelopeAllocation::AmountCents, -30),
                          testing::Field(&EnvelopeAllocation::AmountCents, -60)));
  EXPECT_THAT(made[0].Sources, testing::Optional(ElementsAre("ofx")));
  EXPECT_EQ(this->onlyEnvelope(made[0]), s.expense);
  EXPECT_EQ(this->onlyEnvelope(made[1]), s.groceries);
  EXPECT_EQ(this->onlyEnvelope(made[2]), std::nullopt);
  EXPECT_EQ(this->onlyEnvelope(made[3]), s.income);
  EXPECT_EQ(made[3].Sources, std::nullopt);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transaction_sources"), 1);
  EXPECT_EQ(made[1].Version, 1);
}

TYPED_TEST(TransactionServiceTest, RestoredTransfersLinkOnlyPairsOfTwoAccounts) {
  auto& s = *this->seed_;
  auto& svc = *this->svc_;
  EXPECT_EQ(svc.LinkRestoredTransfers(this->ctx_, {}), 0);
  auto leg = [&](int64_t amount, Uuid account) {
    Transaction t = this->make(amount, {}, 1, "Move", account);
    return RestoredTransferLeg{t.ID, t.AccountID, t.AmountCents};
  };
  auto a = leg(-300, s.checking), b = leg(300, s.savings);
  auto lone = leg(-10, s.checking);
  auto x = leg(-20, s.checking), y = leg(20, s.savings), z = leg(20, s.savings);
  auto same1 = leg(-40, s.checking), same2 = leg(40, s.checking);
  auto off1 = leg(-50, s.checking), off2 = leg(49, s.savings);
  EXPECT_EQ(svc.LinkRestoredTransfers(this->ctx_, {{lone}, {a, b}, {x, y, z}, {same1, same2}, {off1, off2}}), 1);
  Transaction linked = svc.Get(this->ctx_, s.book, a.ID);
  EXPECT_EQ(linked.TransferAccountName, "Savings");
  ASSERT_THAT(*linked.EnvelopeAllocations, SizeIs(1));
  EXPECT_EQ(linked.EnvelopeAllocations->front().EnvelopeID, std::nullopt);
  EXPECT_EQ(linked.EnvelopeAllocations->front().AmountCents, -300);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions WHERE transfer_group_id IS NOT NULL"), 2);
}

// Two links of one transaction racing each other: the second finds it
// linked already and writes nothing.
TYPED_TEST(TransactionServiceTest, ALinkRefusesALegStillLinkedToAnotherAndChangesNothing) {
  auto& s = *this->seed_;
  Transaction a = this->make(-300, {{s.groceries, -300}});
  Transaction b = this->make(300, {}, 1, "Move", s.savings);
  Transaction c = this->make(300, {}, 1, "Move", s.savings);
  this->svc_->CreateTransfer(this->ctx_, s.book, {a.ID, b.ID});
  EXPECT_THAT(
      [&] {
        this->repo_->CreateTransferLink(this->ctx_, {{c.ID, 300}, {a.ID, -300}}, Uuid::New());
      },
      dbtest::ThrowsCode(ErrTransactionAlreadyTransfer));
  Transaction after = this->svc_->Get(this->ctx_, s.book, c.ID);
  EXPECT_EQ(after.TransferAccountName, std::nullopt);
  EXPECT_EQ(this->onlyEnvelope(after), s.income);
  EXPECT_EQ(this->svc_->Get(this->ctx_, s.book, a.ID).TransferAccountName, "Savings");
}

// An edit reads its rules of the row in one statement under the row's lock:
// a transfer's leg may keep a split without an envelope, a lone row may not
// (also once its partner is gone), and another book's row is not found.
TYPED_TEST(TransactionServiceTest, AnEditReadsItsRowsRulesUnderItsLock) {
  auto& s = *this->seed_;
  auto& svc = *this->svc_;
  Transaction a = this->make(-300, {{s.groceries, -300}});
  Transaction b = this->make(300, {}, 1, "Move", s.savings);
  svc.CreateTransfer(this->ctx_, s.book, {a.ID, b.ID});
  auto edit = [&](const Transaction& t, int64_t amount) {
    Params p;
    p.Date = "2024-03-02";
    p.Payee = "Move";
    p.AmountCents = amount;
    p.Version = svc.Get(this->ctx_, s.book, t.ID).Version;
    p.Envelopes = {{std::nullopt, amount}};
    return svc.Update(this->ctx_, s.book, t.ID, p);
  };
  // A leg keeps its one split without envelope, and its amount.
  Transaction edited = edit(a, -300);
  EXPECT_EQ(edited.AmountCents, -300);
  EXPECT_EQ(this->onlyEnvelope(edited), std::nullopt);
  EXPECT_THAT([&] { edit(a, -250); }, dbtest::ThrowsCode(ErrTransferLegAmount));

  Transaction lone = this->make(-40, {{s.groceries, -40}});
  EXPECT_THAT([&] { edit(lone, -40); }, dbtest::ThrowsCode(ErrEnvelopeRequired));
  this->repo_->DeleteTransaction(this->ctx_, s.book, b.ID, svc.Get(this->ctx_, s.book, b.ID).Version);
  EXPECT_THAT([&] { edit(a, -250); }, dbtest::ThrowsCode(ErrEnvelopeRequired));

  Params p;
  p.Date = "2024-03-02";
  p.Payee = "Move";
  p.AmountCents = -40;
  EXPECT_THAT([&] { svc.Update(this->ctx_, s.otherBook, lone.ID, p); }, dbtest::ThrowsCode(ErrNotFound));

  // The book's Income and Expense, read with the row: money in goes to
  // Income alone, money out anywhere but Income; another book's Income is
  // not this book's.
  const Uuid theirIncome =
      *Uuid::Parse(s.Text("SELECT CAST(id AS TEXT) FROM envelopes WHERE book_id = " + seed::Quoted(s.otherBook) +
                          " AND system_kind = 'income'"));
  struct Case {
    int64_t amount;
    Uuid envelope;
    const platform::ErrorCode* want;  // null: saved
  } cases[] = {
      {700, s.income, nullptr},   {700, s.expense, &ErrEnvelopeSign},       {-700, s.income, &ErrEnvelopeSign},
      {-700, s.expense, nullptr}, {700, theirIncome, &ErrEnvelopeNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " into " + c.envelope.String());
    Params q;
    q.Date = "2024-03-02";
    q.Payee = "Signs";
    q.AmountCents = c.amount;
    q.Version = svc.Get(this->ctx_, s.book, lone.ID).Version;
    q.Envelopes = {{c.envelope, c.amount}};
    if (c.want == nullptr) {
      EXPECT_EQ(this->onlyEnvelope(svc.Update(this->ctx_, s.book, lone.ID, q)), c.envelope);
    } else {
      EXPECT_THAT([&] { svc.Update(this->ctx_, s.book, lone.ID, q); }, dbtest::ThrowsCode(*c.want));
    }
  }
}

// A merge racing an edit or a delete of one of its rows: the merged amount
// was summed from what was read before, so nothing is merged.
TYPED_TEST(TransactionServiceTest, MergeChecksItsRowsUnderTheirLocks) {
  auto& s = *this->seed_;
  auto& repo = *this->repo_;
  const Date day = *Date::Parse("2024-03-01");
  Transaction keep = this->make(-100, {{s.groceries, -100}});
  Transaction other = this->make(-50, {{s.groceries, -50}});
  MergeParams m{s.book,    keep.ID,      {other.ID}, day,       std::nullopt,
                "Grocer",  std::nullopt, -160,       "pending", {{s.groceries, -160}},
                {"manual"}};
  EXPECT_THAT([&] { repo.MergeTransactions(this->ctx_, m); }, dbtest::ThrowsCode(ErrConflict));
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions"), 2);

  m.AmountCents = -150;
  m.Allocations = {{s.groceries, -150}};
  repo.DeleteTransaction(this->ctx_, s.book, other.ID, other.Version);
  EXPECT_THAT([&] { repo.MergeTransactions(this->ctx_, m); }, dbtest::ThrowsCode(ErrTransactionDeleted));
  EXPECT_EQ(this->svc_->Get(this->ctx_, s.book, keep.ID).AmountCents, -100);
}

// The store's multi-row writes are all or nothing, their source marks
// included: a mark the schema refuses takes the whole write back.
TYPED_TEST(TransactionServiceTest, MarksAndReferencesAreWrittenWithTheRowsTheyBelongTo) {
  auto& s = *this->seed_;
  auto& repo = *this->repo_;
  const Date day = *Date::Parse("2024-03-01");
  Transaction keep = this->make(-100, {{s.groceries, -100}});
  Transaction gone = this->make(-50, {{s.groceries, -50}});
  MergeParams m{s.book,           keep.ID,      {gone.ID}, day,       std::nullopt,
                "Grocer",         std::nullopt, -150,      "pending", {{s.groceries, -150}},
                {"manual", "fax"}};
  EXPECT_THROW(repo.MergeTransactions(this->ctx_, m), platform::Error);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions"), 2);

  // A first initial balance and the account's reference to it are one unit:
  // a mark refused, or an account the book does not have, leaves no row.
  EXPECT_THROW(repo.CreateInitialBalanceTransaction(this->ctx_, s.book, s.savings, day, 500, s.income, "fax"),
               platform::Error);
  EXPECT_THAT(
      [&] { repo.CreateInitialBalanceTransaction(this->ctx_, s.book, s.otherAccount, day, 500, s.income, "manual"); },
      dbtest::ThrowsCode(ErrAccountNotFound));
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions"), 2);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM accounts WHERE initial_balance_transaction_id IS NOT NULL"), 0);
  Transaction first = this->svc_->SetInitialBalance(this->ctx_, s.book, s.savings, "2024-02-01", 500);
  EXPECT_EQ(this->accounts_->Get(this->ctx_, s.book, s.savings).InitialBalanceTransactionID, first.ID);
  // Two first initial balances set at once both find none: the one that
  // writes second is a version conflict (409), and writes nothing.
  EXPECT_THAT(
      [&] { repo.CreateInitialBalanceTransaction(this->ctx_, s.book, s.savings, day, 900, s.income, "manual"); },
      dbtest::ThrowsCode(ErrConflict));
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions"), 3);
  EXPECT_EQ(this->accounts_->Get(this->ctx_, s.book, s.savings).InitialBalanceTransactionID, first.ID);

  Transaction replaced =
      this->svc_->SetInitialBalanceFrom(this->ctx_, s.book, s.savings, "2024-02-02", 700, "simplefin");
  EXPECT_EQ(replaced.ID, first.ID);
  EXPECT_THAT(*replaced.Sources, ElementsAre("simplefin"));
  EXPECT_THAT(this->svc_->Get(this->ctx_, s.book, first.ID).Sources, testing::Optional(SizeIs(2)));
  EXPECT_THAT([&] { this->svc_->SetInitialBalanceFrom(this->ctx_, s.book, s.savings, "2024-02-02", 700, "qfx"); },
              dbtest::ThrowsCode(ErrUnknownSource));
}

}  // namespace
}  // namespace zorv::transactions
