// The accounts service over the repository of each engine, on a migrated
// database of its own.

#include "internal/accounts/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "db/core/errors.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::accounts {
namespace {

using dbtest::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for one engine E: each test gets fresh books, and a Service over the repository that
// NewRepository builds on the same database the seed writes to. Tests therefore plant rows with
// seed_ and read them back through svc_. The second book, other_, is there to prove that calls
// made with one book's ID never reach the rows of the other.
template <class E>
class AccountsServiceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A return inside the base's SetUp does not stop this one, so a skipped or failed setup has to
    // be checked here before DB() is used. The base depends on E, so its members are found only
    // through this->.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->NewBook();
    other_ = seed_->NewBook();
    svc_ = std::make_unique<Service>(NewRepository(this->DB()));
  }

  // Creates through the service, so the arguments must pass validation; with no days given, only
  // the type can be refused. The book is optional because a default argument cannot name the
  // member book_; leaving it out means book_.
  Account NewAccount(const std::string& name, const std::string& type = "checking",
                     std::optional<Uuid> book = std::nullopt) {
    return svc_->Create(this->ctx_, book.value_or(book_.ID), CreateParams{name, type, std::nullopt, {}, {}});
  }

  std::unique_ptr<seed::Seed> seed_;
  seed::Book book_;
  seed::Book other_;
  std::unique_ptr<Service> svc_;
};
// Has to come before the first TYPED_TEST, which needs the suite already declared.
ZORV_ENGINE_TEST_SUITE(AccountsServiceTest);

// Keeps order and duplicates, so ElementsAre on the result checks the sorting of a list and how
// often an account appears in it.
std::vector<std::string> Names(const std::vector<Account>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.Name);
  return out;
}

// Pending, cleared and reconciled amounts all count: 100'000 - 2'500 + 40'000 = 137'500. What
// decides CanDelete is where a transaction is allocated, not that it exists or what its status is.
TYPED_TEST(AccountsServiceTest, BalanceIsTheSumOfEveryTransaction) {
  auto& ctx = this->ctx_;
  Account a = this->NewAccount("Checking");
  EXPECT_EQ(a.BalanceCents, 0);
  EXPECT_TRUE(a.CanDelete);
  EXPECT_EQ(a.Version, 1);
  EXPECT_FALSE(a.IsArchived);

  // No envelope is given here, which with the Expense and Income rows below covers the three kinds
  // of allocation that leave the account deletable.
  const Uuid opening = this->seed_->Transaction(this->book_.ID, a.ID, {.Cents = 100'000, .Status = "reconciled"});
  this->seed_->Transaction(this->book_.ID, a.ID,
                           {.Cents = -2'500, .Status = "cleared", .Envelope = this->book_.Expense});
  this->seed_->Transaction(this->book_.ID, a.ID,
                           {.Cents = 40'000, .Status = "pending", .Envelope = this->book_.Income});
  this->svc_->SetInitialBalanceTransaction(ctx, this->book_.ID, a.ID, opening);

  Account got = this->svc_->Get(ctx, this->book_.ID, a.ID);
  EXPECT_EQ(got.BalanceCents, 137'500);
  EXPECT_TRUE(got.CanDelete) << "allocations to Income, Expense or none leave an account deletable";
  EXPECT_EQ(got.InitialBalanceTransactionID, opening);
  EXPECT_EQ(got.Version, 1) << "linking the initial balance leaves the version";

  // The first allocation to a real envelope flips CanDelete and takes the balance to 136'500. Get
  // and List are both checked, since each must derive the two values the same way.
  this->seed_->Transaction(this->book_.ID, a.ID, {.Cents = -1'000, .Envelope = this->book_.Envelope});
  EXPECT_FALSE(this->svc_->Get(ctx, this->book_.ID, a.ID).CanDelete);
  auto listed = this->svc_->List(ctx, this->book_.ID);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].BalanceCents, 136'500);
  EXPECT_FALSE(listed[0].CanDelete);

  // Passing no transaction clears the link; the returned account already shows the change.
  got = this->svc_->SetInitialBalanceTransaction(ctx, this->book_.ID, a.ID, std::nullopt);
  EXPECT_FALSE(got.InitialBalanceTransactionID.has_value());
}

// Amounts stored past every check (plain SQL) still read: one account's
// balance, read with the account in one statement, is the list's, saturated
// at the ends of the 64-bit range; on PostgreSQL a change noted beside the
// kept balance and not yet folded in counts in both.
TYPED_TEST(AccountsServiceTest, OneAccountReadsTheBalanceTheListReads) {
  auto& ctx = this->ctx_;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Only the final total may be clamped. With kMax, 1, -1 a sum clamped at each step would end at
  // kMax - 1, while the exact sum is kMax; likewise kMax + kMin must give exactly -1. The running
  // sum therefore needs more room than 64 bits.
  struct Case {
    std::string name;
    std::vector<int64_t> amounts;
    int64_t want;
  } cases[] = {
      {"Past the top", {kMax, kMax}, kMax}, {"Past the bottom", {kMin, kMin}, kMin},
      {"Both ends", {kMax, kMin}, -1},      {"Back under the top", {kMax, 1, -1}, kMax},
      {"Plain", {12'345, -345}, 12'000},
  };
  // Keyed by account name, so the names of the cases must differ; the list is matched by name and
  // its order does not matter here.
  std::map<std::string, int64_t> want;
  for (const auto& c : cases) {
    const Account a = this->NewAccount(c.name);
    for (int64_t cents : c.amounts) {
      // Written as SQL so that the amounts reach the table without passing through the service or
      // the seed's transaction helper.
      this->seed_->Exec("INSERT INTO transactions (id, book_id, account_id, date, payee, amount_cents) VALUES (" +
                        seed::Quoted(Uuid::New()) + ", " + seed::Quoted(this->book_.ID) + ", " + seed::Quoted(a.ID) +
                        ", '2024-03-10', 'Payee', " + std::to_string(cents) + ")");
    }
    want[c.name] = c.want;
  }
  // This account has no transactions at all, so its whole balance comes from the noted change. The
  // change is split in two parts, the high one counting units of 2^32: 1 and 5 make 4'294'967'296
  // + 5 = 4'294'967'301.
  if constexpr (TypeParam::kEngine == db::Engine::Postgres) {
    const Account noted = this->NewAccount("Noted");
    this->seed_->Exec("INSERT INTO account_balance_changes (account_id, delta_high, delta_low) VALUES (" +
                      seed::Quoted(noted.ID) + ", 1, 5)");
    // The shift is done on an int64_t, since shifting a 32-bit int by 32 is undefined.
    want["Noted"] = (int64_t{1} << 32) + 5;
  }
  const auto listed = this->svc_->List(ctx, this->book_.ID);
  // The size is compared first so that a missing account fails too; the loop alone would check
  // just the accounts that were returned.
  ASSERT_EQ(listed.size(), want.size());
  for (const Account& l : listed) {
    SCOPED_TRACE(l.Name);
    EXPECT_EQ(l.BalanceCents, want.at(l.Name));
    EXPECT_EQ(this->svc_->Get(ctx, this->book_.ID, l.ID).BalanceCents, want.at(l.Name));
  }
}

// Names are chosen against the order of creation: Zed is made before Alpha, and Aardvark would
// sort first were it not archived. The expected order thus shows that the archived flag is
// compared before the name.
TYPED_TEST(AccountsServiceTest, ListPutsLiveAccountsFirstAndKeepsToTheBook) {
  auto& ctx = this->ctx_;
  Account zed = this->NewAccount("Zed");
  this->NewAccount("Alpha");
  Account archived = this->NewAccount("Aardvark");
  this->NewAccount("Elsewhere", "cash", this->other_.ID);
  this->seed_->Transaction(this->book_.ID, zed.ID, {.Cents = 700});
  Account a = this->svc_->SetArchived(ctx, this->book_.ID, archived.ID, true);
  EXPECT_TRUE(a.IsArchived);

  auto listed = this->svc_->List(ctx, this->book_.ID);
  EXPECT_THAT(Names(listed), ElementsAre("Alpha", "Zed", "Aardvark"));
  // The balance must stay with its own account after sorting: the 700 belongs to Zed, now at index
  // 1, and Alpha has none.
  EXPECT_EQ(listed[1].BalanceCents, 700);
  EXPECT_EQ(listed[0].BalanceCents, 0);
  // A book that does not exist gives an empty list, not an error.
  EXPECT_THAT(this->svc_->List(ctx, Uuid::New()), IsEmpty());
}

// Create and Update must refuse the same input with the same code, so each case runs through both.
TYPED_TEST(AccountsServiceTest, ValidationRefusesBeforeWriting) {
  struct Case {
    std::string type;
    std::optional<int32_t> statementDay, paymentDay;
    const platform::ErrorCode* want;
  };
  // Cases with two faults pin the order of the checks: a bad type wins over statement day 32, and
  // statement day 0 wins over payment day 40. Payment day 0 on cash is reported as not owed, while
  // on a loan, which may have a payment day, it is reported as out of range.
  const Case cases[] = {
      {"Checking", {}, {}, &ErrInvalidType},           {"checking", 32, {}, &ErrInvalidStatementDay},
      {"Checking", 32, {}, &ErrInvalidType},           {"savings", {}, 5, &ErrPaymentDayNotOwed},
      {"cash", {}, 0, &ErrPaymentDayNotOwed},          {"loan", {}, 0, &ErrInvalidPaymentDay},
      {"credit_card", 0, 40, &ErrInvalidStatementDay},
  };
  // Updates below pass this account's current version, so a refusal can come only from validation
  // and not from a version conflict.
  Account a = this->NewAccount("Card", "credit_card");
  for (const auto& c : cases) {
    EXPECT_THAT(
        [&] {
          this->svc_->Create(this->ctx_, this->book_.ID, CreateParams{"X", c.type, {}, c.statementDay, c.paymentDay});
        },
        ThrowsCode(*c.want))
        << c.type;
    EXPECT_THAT(
        [&] {
          this->svc_->Update(this->ctx_, this->book_.ID, a.ID,
                             UpdateParams{"X", c.type, {}, c.statementDay, c.paymentDay, a.Version, {}});
        },
        ThrowsCode(*c.want))
        << c.type;
  }
  // One account under its old name proves both halves: no refused Create left a row, and no
  // refused Update renamed the card to X.
  EXPECT_THAT(Names(this->svc_->List(this->ctx_, this->book_.ID)), ElementsAre("Card"));

  // Days 31 and 1 are the ends of the accepted range, next to the refused 32 and 0 above.
  Account loan = this->svc_->Create(this->ctx_, this->book_.ID, CreateParams{"Loan", "loan", "Bank", 31, 1});
  EXPECT_EQ(loan.StatementDay, 31);
  EXPECT_EQ(loan.PaymentDay, 1);
  EXPECT_EQ(loan.Institution, "Bank");
}

// The version works as an optimistic lock: a write states the version it was based on, succeeds
// only if that is still the stored one, and raises it by one.
TYPED_TEST(AccountsServiceTest, UpdateWritesOnlyAtTheVersionSeen) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  Account a = this->svc_->Create(ctx, book, CreateParams{"Card", "credit_card", "Bank", 3, 20});

  // An update replaces the whole account rather than merging: institution and statement day are
  // empty here and so are cleared. The last two arguments are the version seen, 1, and the user
  // making the change, whom a later conflict names.
  Account v2 =
      this->svc_->Update(ctx, book, a.ID, UpdateParams{"Card 2", "credit_card", {}, {}, 21, 1, this->book_.UserID});
  EXPECT_EQ(v2.Version, 2);
  EXPECT_EQ(v2.Name, "Card 2");
  EXPECT_FALSE(v2.StatementDay.has_value()) << "a day left out is cleared";
  EXPECT_FALSE(v2.Institution.has_value());

  try {
    this->svc_->Update(ctx, book, a.ID, UpdateParams{"Stale", "cash", {}, {}, {}, 1, {}});
    FAIL() << "a stale version was written";
  } catch (const platform::Error& e) {
    ASSERT_TRUE(e.Is(ErrConflict)) << e.what();
    // The payload tells the caller what it lost to: it expected 1, the row is at 2, and the time
    // and email are those of the update that won.
    const ConflictError* c = e.Payload<ConflictError>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ExpectedVersion, 1);
    EXPECT_EQ(c->CurrentVersion, 2);
    EXPECT_EQ(c->ChangedAt, v2.UpdatedAt);
    EXPECT_EQ(c->ChangedByEmail, this->book_.Email);
  }
  EXPECT_EQ(this->svc_->Get(ctx, book, a.ID).Name, "Card 2");

  // Removes the editor's row behind the service's back. A conflict must still be reported as one
  // when the user who made the last change can no longer be looked up.
  this->seed_->Exec("DELETE FROM users WHERE id = " + seed::Quoted(this->book_.UserID));
  try {
    // Version 0 is no wildcard; it conflicts like any other number that is not the stored version.
    this->svc_->Update(ctx, book, a.ID, UpdateParams{"Stale", "cash", {}, {}, {}, 0, {}});
    FAIL() << "version 0 was written";
  } catch (const platform::Error& e) {
    ASSERT_TRUE(e.Is(ErrConflict)) << e.what();
    EXPECT_EQ(e.Payload<ConflictError>()->ChangedByEmail, "") << "the editor is gone";
  }

  // Version 2 is the current one, so the book alone makes this fail. An account of another book is
  // reported as not found, never as a conflict, which would reveal that it exists.
  EXPECT_THAT(
      [&] {
        this->svc_->Update(ctx, this->other_.ID, a.ID, UpdateParams{"X", "cash", {}, {}, {}, 2, {}});
      },
      ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { this->svc_->Get(ctx, this->other_.ID, a.ID); }, ThrowsCode(ErrNotFound));
  EXPECT_FALSE(this->svc_->Exists(ctx, this->other_.ID, a.ID));
  EXPECT_TRUE(this->svc_->Exists(ctx, book, a.ID));
}

// Archiving lies outside the version lock: it neither takes a version nor changes it, so an edit
// form opened before the account was archived can still be saved.
TYPED_TEST(AccountsServiceTest, ArchiveKeepsTheVersionAndCallsTheHook) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  std::vector<Uuid> removed;
  this->svc_->SetAccountRemovedHook([&](const platform::Context&, Uuid b, Uuid id) {
    EXPECT_EQ(b, book);
    removed.push_back(id);
  });
  Account a = this->NewAccount("Savings", "savings");
  // Moves the version to 2 first, so that the checks below tell a kept version from one reset to
  // 1.
  this->svc_->Update(ctx, book, a.ID, UpdateParams{"Savings", "savings", {}, {}, {}, 1, {}});

  for (int i = 0; i < 2; ++i) EXPECT_EQ(this->svc_->SetArchived(ctx, book, a.ID, true).Version, 2);
  EXPECT_EQ(removed.size(), 2u) << "archiving an archived account calls the hook again";
  EXPECT_FALSE(this->svc_->SetArchived(ctx, book, a.ID, false).IsArchived);
  EXPECT_EQ(removed.size(), 2u) << "unarchiving never calls the hook";
  // Version 2 is still accepted after two archivings and one unarchiving, and only this update
  // moves it to 3.
  EXPECT_EQ(this->svc_->Update(ctx, book, a.ID, UpdateParams{"Savings", "savings", {}, {}, {}, 2, {}}).Version, 3);

  this->svc_->SetAccountRemovedHook(
      [](const platform::Context&, Uuid, Uuid) { throw platform::Error::Plain("bank sync unreachable"); });
  // The account was unarchived above, so the flag read back on the next line was stored by this
  // very call. The hook's failure reaches the caller, but the archiving is not undone; calling
  // again runs the hook again.
  EXPECT_THROW(this->svc_->SetArchived(ctx, book, a.ID, true), platform::Error);
  EXPECT_TRUE(this->svc_->Get(ctx, book, a.ID).IsArchived) << "the flag is stored before the hook runs";
  // The throwing hook is still set. Getting ErrNotFound instead of its error shows that the
  // account is looked up in the book before the hook is called.
  EXPECT_THAT([&] { this->svc_->SetArchived(ctx, this->other_.ID, a.ID, true); }, ThrowsCode(ErrNotFound));
}

// Delete has to make its refusals before calling the hook, because the hook's effects outside the
// database cannot be rolled back. The order is checks, hook, then the row.
TYPED_TEST(AccountsServiceTest, DeleteRemovesOnlyAnAccountWithoutEnvelopedTransactions) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  std::vector<Uuid> removed;
  // Calls back into the service while Delete is still running, so Delete must not hold anything
  // that would block a read at this point.
  this->svc_->SetAccountRemovedHook([&](const platform::Context&, Uuid, Uuid id) {
    EXPECT_TRUE(this->svc_->Exists(ctx, book, id)) << "the hook runs before the row goes";
    removed.push_back(id);
  });

  Account enveloped = this->NewAccount("Enveloped");
  this->seed_->Transaction(book, enveloped.ID, {.Cents = -500, .Envelope = this->book_.Envelope});
  // The version given is the current one, leaving the envelope allocation as the only ground for
  // refusal.
  EXPECT_THAT([&] { this->svc_->Delete(ctx, book, enveloped.ID, 1); }, ThrowsCode(ErrNotEmpty));
  EXPECT_THAT(removed, IsEmpty());

  Account a = this->NewAccount("Plain");
  // A transaction by itself does not block deletion; this one is allocated to Expense, so the
  // account can still go.
  this->seed_->Transaction(book, a.ID, {.Cents = -500, .Envelope = this->book_.Expense});
  this->svc_->RecordSignature(ctx, book, a.ID, "pdf", "", "pdf:1234", "label", std::nullopt);
  // Raises the version to 2, which makes the delete at version 1 below stale.
  this->svc_->Update(ctx, book, a.ID, UpdateParams{"Plain", "checking", {}, {}, {}, 1, {}});
  EXPECT_THAT([&] { this->svc_->Delete(ctx, book, a.ID, 1); }, ThrowsCode(ErrConflict));
  EXPECT_THAT(removed, IsEmpty()) << "a stale delete leaves the account linked";
  EXPECT_THAT([&] { this->svc_->Delete(ctx, this->other_.ID, a.ID, 2); }, ThrowsCode(ErrNotFound));

  this->svc_->Delete(ctx, book, a.ID, 2);
  // Exactly one entry also covers the refusal for the other book just above: it did not reach the
  // hook either.
  EXPECT_THAT(removed, ElementsAre(a.ID));
  EXPECT_FALSE(this->svc_->Exists(ctx, book, a.ID));
  EXPECT_THAT(this->svc_->ListSignatures(ctx, book, a.ID), IsEmpty()) << "its signatures go with it";
  EXPECT_THAT([&] { this->svc_->Delete(ctx, book, a.ID, 2); }, ThrowsCode(ErrNotFound));

  Account kept = this->NewAccount("Kept");
  // Unlike archiving, a failing hook here prevents the change: the row is deleted only after the
  // hook returns, so the account remains and the delete can be tried again.
  this->svc_->SetAccountRemovedHook(
      [](const platform::Context&, Uuid, Uuid) { throw platform::Error::Plain("bank sync unreachable"); });
  EXPECT_THROW(this->svc_->Delete(ctx, book, kept.ID, 1), platform::Error);
  EXPECT_TRUE(this->svc_->Exists(ctx, book, kept.ID));
}

// The link is checked against the account's book, so an account can never point at a transaction
// its book cannot see.
TYPED_TEST(AccountsServiceTest, InitialBalanceLinksOnlyATransactionOfTheBook) {
  auto& ctx = this->ctx_;
  Account a = this->NewAccount("Checking");
  Account foreign = this->NewAccount("Foreign", "cash", this->other_.ID);
  const Uuid theirs = this->seed_->Transaction(this->other_.ID, foreign.ID, {.Cents = 9'999});

  EXPECT_THAT([&] { this->svc_->SetInitialBalanceTransaction(ctx, this->book_.ID, a.ID, theirs); },
              ThrowsCode(ErrTransactionNotInBook));
  EXPECT_FALSE(this->svc_->Get(ctx, this->book_.ID, a.ID).InitialBalanceTransactionID.has_value());
  // No transaction is passed, so the refusal comes from looking up the account in the wrong book.
  EXPECT_THAT([&] { this->svc_->SetInitialBalanceTransaction(ctx, this->other_.ID, a.ID, std::nullopt); },
              ThrowsCode(ErrNotFound));
}

// A signature is identified within its account by source type, institution and text together.
// Recording the same three again is quietly ignored, so an import may record on every run.
TYPED_TEST(AccountsServiceTest, RecordingASignatureKeepsTheFirstAndChecksTheBook) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  Account a = this->NewAccount("Checking");
  const Uuid csv = this->seed_->Format(book, "csv");
  const Uuid theirCSV = this->seed_->Format(this->other_.ID, "csv");

  this->svc_->RecordSignature(ctx, book, a.ID, "csv", "", "csv:acct=1", "first", csv);
  // Repeats the key of the line above with another label and no format; neither may overwrite what
  // was stored first.
  this->svc_->RecordSignature(ctx, book, a.ID, "csv", "", "csv:acct=1", "second", std::nullopt);
  this->svc_->RecordSignature(ctx, book, a.ID, "csv", "Bank", "csv:acct=1", "third", std::nullopt);
  // A format that cannot be linked, here one of another book and below one of another source type,
  // does not fail the call: the signature is stored without the link.
  this->svc_->RecordSignature(ctx, book, a.ID, "csv", "", "csv:acct=2", "foreign format", theirCSV);
  this->svc_->RecordSignature(ctx, book, a.ID, "ofx", "", "cc:1234", "ofx", csv);

  auto listed = this->svc_->ListSignatures(ctx, book, a.ID);
  // Five calls leave four rows, as the second repeated the first.
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& s : listed) {
    if (s.Text == "csv:acct=1" && s.Institution.empty()) {
      EXPECT_EQ(s.Label, "first");
      EXPECT_EQ(s.ProfileID, csv);
      EXPECT_EQ(s.Reference, "1");
    } else {
      EXPECT_FALSE(s.ProfileID.has_value()) << s.Label;
    }
  }

  Account foreign = this->NewAccount("Foreign", "cash", this->other_.ID);
  // A foreign account, unlike a foreign format, is refused outright, and the next line shows that
  // nothing was written.
  EXPECT_THAT([&] { this->svc_->RecordSignature(ctx, book, foreign.ID, "pdf", "", "pdf:1111", "x", std::nullopt); },
              ThrowsCode(ErrNotFound));
  EXPECT_THAT(this->svc_->ListSignatures(ctx, this->other_.ID, foreign.ID), IsEmpty());
  // Listing with the wrong book gives nothing rather than an error, though this account has four
  // signatures in its own book.
  EXPECT_THAT(this->svc_->ListSignatures(ctx, this->other_.ID, a.ID), IsEmpty());
}

// Only the institution is compared without regard to case; source type and signature text must
// match exactly.
TYPED_TEST(AccountsServiceTest, FindAllBySignatureMatchesInstitutionsIgnoringCase) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  // Created out of alphabetical order, so the sorted result cannot be mere insertion order.
  Account capitals = this->NewAccount("B capitals");
  Account none = this->NewAccount("A none");
  Account different = this->NewAccount("C different");
  Account archived = this->NewAccount("D archived");
  this->svc_->RecordSignature(ctx, book, capitals.ID, "pdf", "FIRST BANK", "pdf:4417", "", std::nullopt);
  this->svc_->RecordSignature(ctx, book, capitals.ID, "pdf", "", "pdf:4417", "", std::nullopt);
  this->svc_->RecordSignature(ctx, book, none.ID, "pdf", "", "pdf:4417", "", std::nullopt);
  this->svc_->RecordSignature(ctx, book, different.ID, "pdf", "Other Bank", "pdf:4417", "", std::nullopt);
  this->svc_->RecordSignature(ctx, book, archived.ID, "pdf", "first bank", "pdf:4417", "", std::nullopt);
  this->svc_->SetArchived(ctx, book, archived.ID, true);
  this->seed_->Transaction(book, capitals.ID, {.Cents = 1'234, .Envelope = this->book_.Envelope});

  // The result has one entry per matching signature, not per account, which is why B capitals
  // appears twice; a caller that wants distinct accounts must remove repeats itself. Archived
  // accounts are included, so the caller has to look at IsArchived.
  auto found = this->svc_->FindAllBySignature(ctx, book, "pdf", "first bank", "pdf:4417");
  EXPECT_THAT(Names(found), ElementsAre("A none", "B capitals", "B capitals", "D archived"));
  // The accounts found carry the same derived balance and CanDelete as those from Get.
  EXPECT_EQ(found[1].BalanceCents, 1'234);
  EXPECT_FALSE(found[1].CanDelete);
  EXPECT_TRUE(found[3].IsArchived);

  // Counts signatures again: five rows spread over four accounts.
  EXPECT_EQ(this->svc_->FindAllBySignature(ctx, book, "pdf", "", "pdf:4417").size(), 5u);
  EXPECT_THAT(this->svc_->FindAllBySignature(ctx, book, "pdf", "", "PDF:4417"), IsEmpty());
  EXPECT_THAT(this->svc_->FindAllBySignature(ctx, book, "csv", "", "pdf:4417"), IsEmpty());
  EXPECT_THAT(this->svc_->FindAllBySignature(ctx, this->other_.ID, "pdf", "", "pdf:4417"), IsEmpty());
}

// The upgrade calls add facts learned by a later import to signatures stored earlier. They never
// replace a value and return normally when there is nothing to fill.
TYPED_TEST(AccountsServiceTest, UpgradesFillOnlyWhatIsMissing) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  Account a = this->NewAccount("Checking");
  const Uuid pdf = this->seed_->Format(book, "pdf");
  const Uuid otherPDF = this->seed_->Format(book, "pdf");
  const Uuid theirPDF = this->seed_->Format(this->other_.ID, "pdf");
  this->svc_->RecordSignature(ctx, book, a.ID, "pdf", "", "pdf:1111", "", std::nullopt);
  this->svc_->RecordSignature(ctx, book, a.ID, "pdf", "Named", "pdf:1111", "", pdf);
  this->svc_->RecordSignature(ctx, book, a.ID, "ofx", "", "cc:9", "", std::nullopt);

  // Reads the signatures afresh on each call, so every check sees what is stored at that moment.
  // Type and institution suffice as the key because no two signatures in this test share both.
  auto byInstitution = [&] {
    std::map<std::string, Signature> out;
    for (auto& s : this->svc_->ListSignatures(ctx, book, a.ID)) out[s.SourceType + "|" + s.Institution] = s;
    return out;
  };

  this->svc_->UpgradeSignatureFormat(ctx, book, a.ID, "pdf", "pdf:1111", theirPDF);
  EXPECT_FALSE(byInstitution()["pdf|"].ProfileID.has_value()) << "another book's format is not linked";
  // The call takes no institution, so it addresses both signatures with this text; the one already
  // linked to pdf must come through unchanged.
  this->svc_->UpgradeSignatureFormat(ctx, book, a.ID, "pdf", "pdf:1111", otherPDF);
  EXPECT_EQ(byInstitution()["pdf|"].ProfileID, otherPDF);
  EXPECT_EQ(byInstitution()["pdf|Named"].ProfileID, pdf) << "a link already set is kept";
  // The format is of the right book but the wrong source type, and is passed over without an
  // error.
  this->svc_->UpgradeSignatureFormat(ctx, book, a.ID, "ofx", "cc:9", pdf);
  EXPECT_FALSE(byInstitution()["ofx|"].ProfileID.has_value());

  this->svc_->UpgradeSignatureInstitution(ctx, book, a.ID, "ofx", "cc:9", "");
  EXPECT_EQ(byInstitution().count("ofx|"), 1u);
  this->svc_->UpgradeSignatureInstitution(ctx, book, a.ID, "ofx", "cc:9", "Card Bank");
  // By now the signature has the name given one line earlier, so this later one finds nothing to
  // fill.
  this->svc_->UpgradeSignatureInstitution(ctx, book, a.ID, "ofx", "cc:9", "Later Bank");
  auto after = byInstitution();
  EXPECT_EQ(after.count("ofx|Card Bank"), 1u);
  EXPECT_EQ(after.count("ofx|Later Bank"), 0u) << "a named institution is never replaced";
}

// The user supplies just the reference; the service trims it and builds the stored text from it
// and the source type, so " 4417 " on a pdf signature becomes pdf:4417. The label is rebuilt as
// well, replacing "old".
TYPED_TEST(AccountsServiceTest, UpdateSignatureRewritesTheReferenceAndChecksTheFormat) {
  auto& ctx = this->ctx_;
  const Uuid book = this->book_.ID;
  Account a = this->NewAccount("Checking");
  Account b = this->NewAccount("Savings", "savings");
  const Uuid pdf = this->seed_->Format(book, "pdf");
  const Uuid csv = this->seed_->Format(book, "csv");
  this->svc_->RecordSignature(ctx, book, a.ID, "pdf", "", "pdf:1111", "old", pdf);
  this->svc_->RecordSignature(ctx, book, a.ID, "pdf", "Bank", "pdf:2222", "", std::nullopt);
  // RecordSignature returns nothing, so the ID has to be found by listing.
  const Uuid id = [&] {
    for (auto& s : this->svc_->ListSignatures(ctx, book, a.ID)) {
      if (s.Text == "pdf:1111") return s.ID;
    }
    return Uuid{};
  }();

  Signature s = this->svc_->UpdateSignature(ctx, book, a.ID, id, UpdateSignatureParams{" 4417 ", " Bank ", pdf});
  EXPECT_EQ(s.Text, "pdf:4417");
  EXPECT_EQ(s.Reference, "4417");
  EXPECT_EQ(s.Institution, "Bank");
  EXPECT_EQ(s.Label, "Statement PDF with account ...4417 at Bank");
  EXPECT_EQ(s.ProfileID, pdf);

  // Type, institution and text would now equal those of the second signature recorded above, so
  // the edit is refused instead of merging the two.
  EXPECT_THAT(
      [&] {
        this->svc_->UpdateSignature(ctx, book, a.ID, id, UpdateSignatureParams{"2222", "Bank", {}});
      },
      ThrowsCode(ErrSignatureExists));
  EXPECT_EQ(this->svc_->UpdateSignature(ctx, book, a.ID, id, UpdateSignatureParams{"2222", "", pdf}).Text, "pdf:2222")
      << "the same text under another institution is another pattern";

  // The format exists in this book but is for csv, while the signature is pdf. An edit by a user
  // fails loudly here, where RecordSignature would drop the link and carry on.
  EXPECT_THAT(
      [&] {
        this->svc_->UpdateSignature(ctx, book, a.ID, id, UpdateSignatureParams{"9999", "X", csv});
      },
      ThrowsCode(ErrUnknownFormat));
  // The first entry only gives the variable a value; the loop then picks the edited signature by
  // ID, wherever it is in the list.
  Signature kept = this->svc_->ListSignatures(ctx, book, a.ID)[0];
  for (auto& x : this->svc_->ListSignatures(ctx, book, a.ID)) {
    if (x.ID == id) kept = x;
  }
  EXPECT_EQ(kept.Text, "pdf:2222") << "a refused format puts the signature back";
  EXPECT_EQ(kept.Institution, "");
  EXPECT_EQ(kept.ProfileID, pdf);

  EXPECT_FALSE(
      this->svc_->UpdateSignature(ctx, book, a.ID, id, UpdateSignatureParams{"2222", "", {}}).ProfileID.has_value())
      << "no format clears the link";
  // The ID is real but belongs to another account of the same book, so the account has to be part
  // of the lookup, for edits and for deletes.
  EXPECT_THAT(
      [&] {
        this->svc_->UpdateSignature(ctx, book, b.ID, id, UpdateSignatureParams{"1", "", {}});
      },
      ThrowsCode(ErrSignatureNotFound));
  EXPECT_THAT([&] { this->svc_->DeleteSignature(ctx, book, b.ID, id); }, ThrowsCode(ErrSignatureNotFound));
  this->svc_->DeleteSignature(ctx, book, a.ID, id);
  EXPECT_EQ(this->svc_->ListSignatures(ctx, book, a.ID).size(), 1u);
}

// Names that differ only in case are separate institutions, although matching signatures ignores
// case.
TYPED_TEST(AccountsServiceTest, InstitutionsAreKeyedByTheirExactName) {
  auto& ctx = this->ctx_;
  // Uses a repository of its own because Service has no call that just creates an institution;
  // both work on the same database, so the service lists what is made here.
  auto repo = NewRepository(this->DB());
  Institution first = repo->UpsertInstitution(ctx, this->book_.ID, "First Bank");
  // Upserting an existing name returns the stored row with its ID instead of adding a second one.
  EXPECT_EQ(repo->UpsertInstitution(ctx, this->book_.ID, "First Bank").ID, first.ID);
  Institution lower = repo->UpsertInstitution(ctx, this->book_.ID, "first bank");
  EXPECT_NE(lower.ID, first.ID);
  repo->UpsertInstitution(ctx, this->other_.ID, "Elsewhere");
  EXPECT_FALSE(first.HasFavicon);

  std::vector<std::string> names;
  for (auto& i : this->svc_->ListInstitutions(ctx, this->book_.ID)) names.push_back(i.Name);
  // Elsewhere is missing because it belongs to the other book, and the repeated upsert added no
  // third entry. The order is part of the check and must be the same on each engine.
  EXPECT_THAT(names, ElementsAre("First Bank", "first bank"));
  EXPECT_EQ(repo->GetInstitution(ctx, this->book_.ID, lower.ID).Name, "first bank");
  EXPECT_THAT([&] { repo->GetInstitution(ctx, this->other_.ID, lower.ID); }, ThrowsCode(ErrInstitutionNotFound));
}

}  // namespace
}  // namespace zorv::accounts
