// The envelope rules over the real storage of both engines.

#include "internal/envelopes/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/testing/dbtest.hpp"
#include "internal/accounts/service.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::envelopes {
namespace {

using dbtest::ThrowsCode;
using ::testing::ElementsAre;

// Gives each test a new book with its system records, then drives the envelope service and checks
// what it returns, what it throws and what rows it leaves. Money enters through the seed, as
// splits and allocations the service did not write, and the service then moves it with transfers
// or out of Income. Refusals are told apart by error code, and later steps often reuse the same
// version or count rows to show that a refused call stored nothing. Two tests run calls on several
// threads to check that balances hold when writes meet.
EnvelopeParams params(std::string name, std::optional<Uuid> stack = std::nullopt, int32_t version = 0,
                      std::optional<Uuid> by = std::nullopt) {
  // AllowNegative stays as EnvelopeParams sets it, because Create writes that value while Update
  // keeps the stored flag unless it is given one. The default version 0 suits creates; an update
  // has to pass the version it read.
  EnvelopeParams p;
  p.StackID = stack;
  p.Name = std::move(name);
  p.Version = version;
  p.LastModifiedBy = by;
  return p;
}

// The fixture for one engine. Members are destroyed in reverse order, so `accounts_` must stay
// declared before `svc_`, which holds a reference to it.
template <class E>
class EnvelopesTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // The base SetUp may skip or fail the test, and returning from it does not end this method.
    // Without this check the lines below would run with no usable database.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    accounts_ = std::make_unique<accounts::Service>(accounts::NewRepository(this->DB()));
    auto repo = NewRepository(this->DB());
    // The pointer is taken before the repository is moved into the service. Moving a unique_ptr
    // leaves the object where it is, so `repo_` stays valid for as long as `svc_` lives, and the
    // fixture must not delete it.
    repo_ = repo.get();
    svc_ = std::make_unique<Service>(std::move(repo), *accounts_);
    seed_ = std::make_unique<seed::Seed>(this->DB());
    const seed::Book b = seed_->EmptyBook();
    book_ = b.ID;
    household_ = b.HouseholdID;
    // EmptyBook makes no system records, so they are made here, and their ids can be read only
    // after that. A test that makes a second book gets it without Income, Expense or Default.
    svc_->EnsureSystemEnvelopes(this->ctx_, book_);
    ids_ = svc_->SystemEnvelopeIDs(this->ctx_, book_);
  }

  // A nil `book` stands for the fixture's own book. The envelope is made without a stack and is at
  // version 1, the version the tests pass to its first update or delete.
  Envelope make(const std::string& name, Uuid book = {}) {
    return svc_->Create(this->ctx_, book.IsNil() ? book_ : book, params(name));
  }
  // Looks in the fixture's book only; an envelope of another book makes Get throw ErrNotFound.
  int64_t balance(Uuid id) { return svc_->Get(this->ctx_, book_, id).BalanceCents; }
  // Gives the envelope `cents` through one transaction split.
  void fund(Uuid id, int64_t cents) {
    // Each call makes an account of its own and leaves a split behind, so a funded envelope no
    // longer counts as empty even if its balance returns to 0. `cents` may be negative, which
    // starts an envelope below zero.
    seed_->Transaction(book_, seed_->Account(book_),
                       {.Date = "2024-01-01", .Cents = cents, .Payee = "Shop", .Envelope = id});
  }

  std::unique_ptr<accounts::Service> accounts_;
  Repository* repo_ = nullptr;  // the service's
  std::unique_ptr<Service> svc_;
  std::unique_ptr<seed::Seed> seed_;
  Uuid book_, household_;
  SystemIDs ids_;
};
ZORV_ENGINE_TEST_SUITE(EnvelopesTest);

TYPED_TEST(EnvelopesTest, SystemRecordsAreMadeOnceWhateverTheRepeats) {
  auto& ctx = this->ctx_;
  // SetUp has already run this once, so this is the repeat. Version 1 below shows that the second
  // run left the stack as it was, besides adding no second one.
  this->svc_->EnsureSystemEnvelopes(ctx, this->book_);
  auto stacks = this->svc_->ListStacks(ctx, this->book_);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0].Name, "Default");
  EXPECT_EQ(stacks[0].SystemKind, "default");
  EXPECT_EQ(stacks[0].Version, 1);

  auto envs = this->svc_->List(ctx, this->book_);
  ASSERT_EQ(envs.size(), 2u);
  for (const auto& e : envs) {
    EXPECT_EQ(e.StackID, stacks[0].ID);
    EXPECT_TRUE(e.AllowNegative);
    // Ties the ids from SystemEnvelopeIDs to the listed records. Were the two ids swapped, both
    // envelopes would fail here.
    EXPECT_EQ(e.ID, e.Name == "Income" ? this->ids_.Income : this->ids_.Expense) << e.Name;
    EXPECT_EQ(e.SystemKind, e.Name == "Income" ? "income" : "expense");
  }

  // Another book starts without system records.
  Uuid other = this->seed_->EmptyBook().ID;
  // ReadSystemIDs starts with nil ids and fills in those it finds, so a book without the records
  // gives nil ids and no error. Callers have to test for nil.
  SystemIDs none = this->svc_->SystemEnvelopeIDs(ctx, other);
  EXPECT_TRUE(none.Income.IsNil());
  EXPECT_TRUE(none.Expense.IsNil());
}

TYPED_TEST(EnvelopesTest, SystemRecordsAndTheirNamesAreReserved) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Uuid book = this->book_;
  Uuid defaultStack = svc.ListStacks(ctx, book)[0].ID;
  Stack mine = svc.CreateStack(ctx, book, "Bills", 1);
  Envelope groceries = this->make("Groceries");

  // Each row holds a call and the code it must throw. The calls run later, in the loop, so they
  // capture by reference and everything they name has to outlive the table.
  struct Case {
    const char* what;
    std::function<void()> call;
    const platform::ErrorCode& want;
  };
  // The names differ from the stored ones in case only, so the name check must ignore case.
  // Updates and deletes pass version 1, the current one, so that a refusal comes from the system
  // rule and not from a stale version.
  Case cases[] = {
      {"envelope named income", [&] { this->make("income"); }, ErrDuplicateEnvelopeName},
      {"stack named DEFAULT", [&] { svc.CreateStack(ctx, book, "DEFAULT", 0); }, ErrDuplicateStackName},
      {"update Income", [&] { svc.Update(ctx, book, this->ids_.Income, params("Pay", std::nullopt, 1)); },
       ErrSystemEnvelope},
      {"delete Expense", [&] { svc.Delete(ctx, book, this->ids_.Expense, 1); }, ErrSystemEnvelope},
      {"update Default", [&] { svc.UpdateStack(ctx, book, defaultStack, "Main", 0, 1, std::nullopt); }, ErrSystemStack},
      {"delete Default", [&] { svc.DeleteStack(ctx, book, defaultStack, 1); }, ErrSystemStack},
      {"create into Default", [&] { svc.Create(ctx, book, params("Fun", defaultStack)); }, ErrDefaultStackReserved},
      {"move into Default", [&] { svc.Update(ctx, book, groceries.ID, params("Groceries", defaultStack, 1)); },
       ErrDefaultStackReserved},
      {"stack of another book",
       [&] {
         // A stack that exists in another book has to look the same as one that does not exist, so
         // the code is ErrStackNotFound and nothing tells that the id is in use elsewhere.
         Uuid other = this->seed_->EmptyBook().ID;
         Stack theirs = svc.CreateStack(ctx, other, "Theirs", 0);
         svc.Create(ctx, book, params("Fun", theirs.ID));
       },
       ErrStackNotFound},
  };
  for (const auto& c : cases) EXPECT_THAT(c.call, ThrowsCode(c.want)) << c.what;

  // Archiving is open to every envelope; a user stack takes user envelopes.
  EXPECT_TRUE(svc.SetArchived(ctx, book, this->ids_.Income, true).IsArchived);
  // Version 1 still works here, so the refused move into Default did not raise it. Keeping its own
  // name is no clash either: the duplicate check must not count the envelope being updated.
  Envelope moved = svc.Update(ctx, book, groceries.ID, params("Groceries", mine.ID, 1));
  EXPECT_EQ(moved.StackID, mine.ID);
  // The same name in another book is no clash.
  Uuid other = this->seed_->EmptyBook().ID;
  EXPECT_NO_THROW(this->make("Groceries", other));
}

TYPED_TEST(EnvelopesTest, BalanceCountsEveryRowThatNamesTheEnvelope) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Envelope full = this->make("Full");
  Envelope netZero = this->make("Net zero");
  Envelope zeroSplit = this->make("Zero split");
  Envelope fresh = this->make("Fresh");
  Envelope other = this->make("Other");
  EXPECT_EQ(fresh.BalanceCents, 0);
  EXPECT_TRUE(fresh.IsEmpty);

  // Splits of any status and date count, direct allocations with their sign.
  Uuid account = this->seed_->Account(this->book_);
  // The balance of `full` adds up as 3000 + 2000 from splits, -1000 from the allocation, +200 in
  // and -700 out by transfer, which is 3500. For `other` it is 1000 - 200 + 700 - 100 + 100 =
  // 1500.
  this->seed_->Transaction(
      this->book_, account,
      {.Date = "2019-05-01", .Cents = 3000, .Status = "reconciled", .Payee = "Old", .Envelope = full.ID});
  this->seed_->Transaction(
      this->book_, account,
      {.Date = "2031-05-01", .Cents = 2000, .Status = "cleared", .Payee = "Future", .Envelope = full.ID});
  this->seed_->Allocation(this->book_, full.ID, -1000);
  this->fund(other.ID, 1000);
  svc.Transfer(ctx, this->book_, other.ID, full.ID, 200, "2024-03-01", std::nullopt);
  svc.Transfer(ctx, this->book_, full.ID, other.ID, 700, "2024-03-02", std::nullopt);
  // Money in and out again leaves balance 0 but history.
  svc.Transfer(ctx, this->book_, other.ID, netZero.ID, 100, "2024-03-03", std::nullopt);
  svc.Transfer(ctx, this->book_, netZero.ID, other.ID, 100, "2024-03-04", std::nullopt);
  // A split of 0 cents changes no sum but is still a row that names the envelope. IsEmpty
  // therefore has to look for rows; a test for balance 0 would let this envelope be deleted.
  this->seed_->Transaction(this->book_, account,
                           {.Date = "2024-03-05", .Cents = 0, .Payee = "Nothing", .Envelope = zeroSplit.ID});

  struct Want {
    Uuid id;
    int64_t balance;
    bool empty;
  };
  Want wants[] = {{full.ID, 3500, false},
                  {netZero.ID, 0, false},
                  {zeroSplit.ID, 0, false},
                  {fresh.ID, 0, true},
                  {other.ID, 1500, false}};
  // Get and List are checked against the same figures, so that the balance and the empty flag
  // cannot come to differ between the single read and the list.
  auto list = svc.List(ctx, this->book_);
  for (const auto& w : wants) {
    Envelope got = svc.Get(ctx, this->book_, w.id);
    EXPECT_EQ(got.BalanceCents, w.balance) << got.Name;
    EXPECT_EQ(got.IsEmpty, w.empty) << got.Name;
    auto in_list = std::find_if(list.begin(), list.end(), [&](const Envelope& e) { return e.ID == w.id; });
    ASSERT_NE(in_list, list.end());
    EXPECT_EQ(in_list->BalanceCents, w.balance) << "listed " << got.Name;
    EXPECT_EQ(in_list->IsEmpty, w.empty) << "listed " << got.Name;
  }
}

TYPED_TEST(EnvelopesTest, ListPutsActiveEnvelopesFirstThenByName) {
  auto& svc = *this->svc_;
  for (const char* n : {"alpha", "Gamma", "Beta"}) this->make(n);
  // By name alone this one would come first. It has to come last because it is archived, which
  // shows that the archived flag is sorted on before the name.
  Envelope old = this->make("Aardvark");
  svc.SetArchived(this->ctx_, this->book_, old.ID, true);
  std::vector<std::string> names;
  for (const auto& e : svc.List(this->ctx_, this->book_)) {
    if (!e.SystemKind) names.push_back(e.Name);
  }
  // Capitals sort before small letters, so "alpha" follows "Gamma". Both engines must give this
  // same order, whatever collation the database has by default.
  EXPECT_THAT(names, ElementsAre("Beta", "Gamma", "alpha", "Aardvark"));
}

TYPED_TEST(EnvelopesTest, VersionsGuardUpdatesAndDeletes) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Uuid user = this->seed_->User(this->household_, "ann@example.com");
  Envelope e = this->make("Car");
  Stack s = svc.CreateStack(ctx, this->book_, "Bills", 3);

  // Archiving leaves the version, so the version read before still updates.
  svc.SetArchived(ctx, this->book_, e.ID, true);
  Envelope v2 = svc.Update(ctx, this->book_, e.ID, params("Car", std::nullopt, 1, user));
  EXPECT_EQ(v2.Version, 2);
  EXPECT_TRUE(v2.IsArchived);

  // Gives back a copy of the conflict details, or nothing when the call did not throw or threw
  // some other error; the latter is also reported as a failure. Callers assert on the result
  // before they read it.
  auto conflictOf = [](const std::function<void()>& fn) -> std::optional<ConflictError> {
    try {
      fn();
    } catch (const platform::Error& err) {
      if (const auto* c = err.Payload<ConflictError>()) return *c;
      ADD_FAILURE() << "not a conflict: " << err.Message();
    }
    return std::nullopt;
  };
  // The envelope is at version 2 after the update by ann, so version 1 is stale. The details must
  // describe that stored change, its time and its author, and not the attempt being refused.
  auto c = conflictOf([&] { svc.Update(ctx, this->book_, e.ID, params("Auto", std::nullopt, 1)); });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ExpectedVersion, 1);
  EXPECT_EQ(c->CurrentVersion, 2);
  EXPECT_EQ(c->ChangedAt, v2.UpdatedAt);
  EXPECT_EQ(c->ChangedByEmail, "ann@example.com");

  // A stack never changed by a user has no modifier to name.
  auto sc = conflictOf([&] { svc.UpdateStack(ctx, this->book_, s.ID, "Bills", 3, 0, user); });
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->CurrentVersion, 1);
  EXPECT_EQ(sc->ChangedByEmail, "");
  EXPECT_TRUE(conflictOf([&] { svc.Delete(ctx, this->book_, e.ID, 1); }));
  EXPECT_TRUE(conflictOf([&] { svc.DeleteStack(ctx, this->book_, s.ID, 2); }));

  // A record of another book is missing, not stale.
  Uuid other = this->seed_->EmptyBook().ID;
  // Version 1 is stale by now, yet the answer is ErrNotFound. A conflict here would show the other
  // book the version and the modifier of a record it does not own.
  EXPECT_THAT([&] { svc.Update(ctx, other, e.ID, params("Car", std::nullopt, 1)); }, ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { svc.Delete(ctx, other, e.ID, 2); }, ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { svc.UpdateStack(ctx, other, s.ID, "X", 0, 1, std::nullopt); }, ThrowsCode(ErrStackNotFound));
  EXPECT_THAT([&] { svc.SetArchived(ctx, other, e.ID, false); }, ThrowsCode(ErrNotFound));
  EXPECT_FALSE(svc.Exists(ctx, other, e.ID));
  EXPECT_TRUE(svc.Exists(ctx, this->book_, e.ID));

  // Version 1 is still current because the refused calls above changed nothing. An empty stack
  // name is accepted and stored.
  Stack s2 = svc.UpdateStack(ctx, this->book_, s.ID, "", 7, 1, user);
  EXPECT_EQ(s2.Name, "");
  EXPECT_EQ(s2.SortOrder, 7);
  EXPECT_EQ(s2.Version, 2);
  svc.Delete(ctx, this->book_, e.ID, 2);
  EXPECT_THAT([&] { svc.Get(ctx, this->book_, e.ID); }, ThrowsCode(ErrNotFound));
}

TYPED_TEST(EnvelopesTest, DeletesKeepWhatTheyMust) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Stack s = svc.CreateStack(ctx, this->book_, "Bills", 0);
  Envelope inStack = svc.Create(ctx, this->book_, params("Rent", s.ID));
  Envelope used = this->make("Used");
  this->fund(inStack.ID, 500);
  // The 500 goes to `used` and comes straight back, which leaves it at balance 0 with two
  // transfers naming it.
  svc.Transfer(ctx, this->book_, inStack.ID, used.ID, 500, "2024-01-02", std::nullopt);
  svc.Transfer(ctx, this->book_, used.ID, inStack.ID, 500, "2024-01-03", std::nullopt);

  // Balance 0 with history is not empty.
  EXPECT_THAT([&] { svc.Delete(ctx, this->book_, used.ID, 1); }, ThrowsCode(ErrEnvelopeNotEmpty));
  EXPECT_EQ(svc.ListTransfers(ctx, this->book_).size(), 2u);

  // A deleted stack leaves its envelopes without a stack.
  svc.DeleteStack(ctx, this->book_, s.ID, 1);
  EXPECT_EQ(svc.Get(ctx, this->book_, inStack.ID).StackID, std::nullopt);
  EXPECT_THAT([&] { svc.DeleteStack(ctx, this->book_, s.ID, 1); }, ThrowsCode(ErrStackNotFound));
}

TYPED_TEST(EnvelopesTest, TransfersCheckAmountEnvelopesDateAndBalance) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Envelope from = this->make("From");
  Envelope to = this->make("To");
  Envelope theirs = this->make("Theirs", this->seed_->EmptyBook().ID);
  this->fund(from.ID, 100);

  struct Case {
    const char* what;
    Uuid from, to;
    int64_t amount;
    const char* date;
    const platform::ErrorCode& want;
  };
  // Where a row breaks two rules, the expected code fixes the order of the checks: amount 0 from
  // an envelope to itself is ErrInvalidAmount, so the amount is looked at before the envelopes.
  // "2024-02-30" has the right form but is no day of the calendar, so form alone is not enough.
  Case cases[] = {
      {"one cent over", from.ID, to.ID, 101, "2024-03-05", ErrInsufficientFunds},
      {"zero before same", from.ID, from.ID, 0, "2024-03-05", ErrInvalidAmount},
      {"negative", from.ID, to.ID, -5, "2024-03-05", ErrInvalidAmount},
      {"same envelope", from.ID, from.ID, 10, "2024-03-05", ErrSameEnvelope},
      {"no such day", from.ID, to.ID, 10, "2024-02-30", ErrInvalidDate},
      {"no leading zeros", from.ID, to.ID, 10, "2024-3-5", ErrInvalidDate},
      {"destination of another book", from.ID, theirs.ID, 10, "2024-03-05", ErrNotFound},
      {"source of another book", theirs.ID, to.ID, 10, "2024-03-05", ErrNotFound},
      {"no such destination", from.ID, Uuid::New(), 10, "2024-03-05", ErrNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { svc.Transfer(ctx, this->book_, c.from, c.to, c.amount, c.date, std::nullopt); },
                ThrowsCode(c.want))
        << c.what;
  }
  // None of the refused calls may leave a transfer row, and the full 100 must still be there for
  // the transfer below.
  EXPECT_TRUE(svc.ListTransfers(ctx, this->book_).empty());

  // Exactly the balance may go; Income and archived envelopes take part like any other.
  svc.SetArchived(ctx, this->book_, to.ID, true);
  EnvelopeTransfer t = svc.Transfer(ctx, this->book_, from.ID, to.ID, 100, "2024-03-05", "all of it");
  EXPECT_EQ(t.Date.String(), "2024-03-05");
  EXPECT_EQ(t.Note, "all of it");
  EXPECT_EQ(this->balance(from.ID), 0);
  EXPECT_THAT([&] { svc.Transfer(ctx, this->book_, from.ID, to.ID, 1, "2024-03-06", std::nullopt); },
              ThrowsCode(ErrInsufficientFunds));
  svc.Transfer(ctx, this->book_, to.ID, this->ids_.Income, 40, "2024-03-06", std::nullopt);
  EXPECT_EQ(this->balance(this->ids_.Income), 40);

  // A restored transfer replays history: it may take the source below zero,
  // but keeps the rules of amount, date and book.
  svc.CreateTransferImported(ctx, this->book_, from.ID, to.ID, 1, "2024-03-07", std::nullopt);
  EXPECT_EQ(this->balance(from.ID), -1);
  for (const auto& c : cases) {
    // `want` is a reference, so its address tells which error code a row names. A copy of the code
    // in Case would make both comparisons false, and no row would be left out.
    if (&c.want == &ErrSameEnvelope || &c.want == &ErrInsufficientFunds) continue;
    EXPECT_THAT([&] { svc.CreateTransferImported(ctx, this->book_, c.from, c.to, c.amount, c.date, std::nullopt); },
                ThrowsCode(c.want))
        << "restored: " << c.what;
  }
}

// Transfers in both directions between two envelopes at once: none may take
// either below zero, and none may fail for any other reason (a deadlock
// between the two directions would).
TYPED_TEST(EnvelopesTest, ConcurrentTransfersNeverOverdraw) {
  auto& ctx = this->ctx_;
  Envelope a = this->make("A");
  Envelope b = this->make("B");
  this->fund(a.ID, 1000);
  this->fund(b.ID, 1000);
  std::atomic<int> done{0}, refused{0}, failed{0};
  // One slot for each thread, sized before any starts. Each thread writes only its own slot, so
  // the vector needs no lock.
  std::vector<std::string> failures(40);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&, i] {
      // Twenty transfers of 150 go each way. An envelope that receives nothing can pay for six of
      // them (900 of 1000), so how many are refused depends on the order in which they run. The
      // checks below therefore use totals that hold for any order.
      bool forth = i % 2 == 0;
      try {
        this->svc_->Transfer(ctx, this->book_, forth ? a.ID : b.ID, forth ? b.ID : a.ID, 150, "2024-01-01",
                             std::nullopt);
        ++done;
      } catch (const platform::Error& e) {
        if (e.Is(ErrInsufficientFunds)) {
          ++refused;
        } else {
          failures[i] = e.Message();
          ++failed;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counters, the messages and the balances are read only
  // after every transfer has ended.
  threads.clear();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done + refused, 40);
  int64_t ba = this->balance(a.ID), bb = this->balance(b.ID);
  EXPECT_GE(ba, 0);
  EXPECT_GE(bb, 0);
  // Transfers between the two only shift money, so the sum stays at 2000 however many succeeded. A
  // lost update on either side would break it.
  EXPECT_EQ(ba + bb, 2000);
  EXPECT_EQ(static_cast<int64_t>(this->svc_->ListTransfers(ctx, this->book_).size()), done.load());
}

// A transfer into an envelope that is being deleted: the delete either sees
// it (and refuses) or the transfer finds no envelope; the delete never takes
// a committed transfer away with it.
TYPED_TEST(EnvelopesTest, DeleteWaitsForMoneyArrivingMeanwhile) {
  auto& ctx = this->ctx_;
  Envelope source = this->make("Source");
  Envelope doomed = this->make("Doomed");
  this->fund(source.ID, 100);

  // Another connection stores a transfer into the envelope and holds it uncommitted.
  auto other = this->tdb_->Open();
  auto tx = other->Begin(ctx);
  // Held uncommitted on another connection, which no store call leaves open.
  seed::Exec(*tx,
             "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
             "VALUES ($1, $2, $3, $4, 100, $5)",
             {Uuid::New(), this->book_, source.ID, doomed.ID, *Date::Parse("2024-01-01")});

  // Written by the deleting thread and read only after the join, so it needs no lock. It stays
  // empty if the delete succeeds, and the assertion below then fails.
  std::optional<platform::Error> refusal;
  std::jthread deleter([&] {
    try {
      this->svc_->Delete(ctx, this->book_, doomed.ID, 1);
    } catch (const platform::Error& e) {
      refusal = e;
    }
  });
  if constexpr (TypeParam::kEngine == db::Engine::Postgres) {
    // Commit only once the delete is waiting on the envelope's row.
    auto waiting = [&] {
      // Counts sessions of this database that wait on a lock. The only one expected is the delete,
      // held up by the uncommitted transfer.
      return this->seed_->Count(
                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                 "current_database()",
                 {}) > 0;
    };
    ASSERT_TRUE(platform::testing::WaitUntil(waiting));
  } else {
    // SQLite shows no waiters; give the delete time to reach the write lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  tx->Commit();
  deleter.join();

  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->Is(ErrEnvelopeNotEmpty)) << refusal->Message();
  EXPECT_EQ(this->svc_->ListTransfers(ctx, this->book_).size(), 1u);
  // The source's 100 arrived in full, so the refused delete left both the envelope and the
  // transfer in place.
  EXPECT_EQ(this->balance(doomed.ID), 100);
}

TYPED_TEST(EnvelopesTest, StuffFromIncomeMovesOldestSplitsAndCutsTheLast) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Uuid income = this->ids_.Income;
  Uuid account = this->seed_->Account(this->book_);
  // Oldest first by date; a negative split in Income is passed over.
  Uuid t30 = this->seed_->Transaction(this->book_, account,
                                      {.Date = "2024-01-01", .Cents = 30, .Payee = "A", .Envelope = income});
  Uuid tNeg = this->seed_->Transaction(this->book_, account,
                                       {.Date = "2024-01-02", .Cents = -10, .Payee = "B", .Envelope = income});
  Uuid t50 = this->seed_->Transaction(this->book_, account,
                                      {.Date = "2024-01-03", .Cents = 50, .Payee = "C", .Envelope = income});
  Uuid t40 = this->seed_->Transaction(this->book_, account,
                                      {.Date = "2024-01-04", .Cents = 40, .Payee = "D", .Envelope = income});
  Envelope groceries = this->make("Groceries");

  EXPECT_THAT([&] { svc.StuffFromIncome(ctx, this->book_, groceries.ID, 0); }, ThrowsCode(ErrInvalidAmount));
  // Income's positive splits add up to 120, but its balance is 30 - 10 + 50 + 40 = 110. Refusing
  // 111 shows that the balance is the limit, even though the splits alone could cover it.
  EXPECT_THAT([&] { svc.StuffFromIncome(ctx, this->book_, groceries.ID, 111); }, ThrowsCode(ErrInsufficientIncome));
  EXPECT_THAT([&] { svc.StuffFromIncome(ctx, this->book_, this->ids_.Expense, 10); }, ThrowsCode(ErrSystemEnvelope));
  EXPECT_THAT([&] { svc.StuffFromIncome(ctx, this->book_, Uuid::New(), 10); }, ThrowsCode(ErrNotFound));

  const Uuid by = this->seed_->User(this->household_, "bo@example.com");
  // The walk takes the 30 whole and needs 30 more, so it cuts the 50 into 30 for groceries and 20
  // that stays in Income. That makes two splits reassigned, and the 40 is never reached.
  ZeroResult r = svc.StuffFromIncome(ctx, this->book_, groceries.ID, 60, by);
  EXPECT_EQ(r.balanceCents, 60);
  EXPECT_EQ(r.reassigned, 2);
  using Row = seed::SplitRow;
  // Envelope ids are random, so the two halves of a cut split have no fixed order. Both sides are
  // sorted by envelope before they are compared.
  auto sorted = [](std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Envelope < b.Envelope; });
    return rows;
  };
  auto& l = *this->seed_;
  EXPECT_THAT(l.Splits(t30), ElementsAre(Row{t30, groceries.ID, 30}));
  EXPECT_THAT(l.Splits(tNeg), ElementsAre(Row{tNeg, income, -10}));
  EXPECT_EQ(l.Splits(t50), sorted({{t50, income, 20}, {t50, groceries.ID, 30}}));
  EXPECT_THAT(l.Splits(t40), ElementsAre(Row{t40, income, 40}));

  // A split of exactly what is still needed moves whole: no zero remainder is left.
  Envelope fun = this->make("Fun");
  r = svc.StuffFromIncome(ctx, this->book_, fun.ID, 20);
  EXPECT_EQ(r.reassigned, 1);
  EXPECT_EQ(r.balanceCents, 20);
  EXPECT_EQ(l.Splits(t50), sorted({{t50, fun.ID, 20}, {t50, groceries.ID, 30}}));
  EXPECT_THAT(l.Splits(t40), ElementsAre(Row{t40, income, 40}));
  // What remains is the untouched 40 and the -10, which no move takes.
  EXPECT_EQ(this->balance(income), 30);

  // Each transaction whose splits a move changed is at a new version, once
  // a move, changed by the member who moved; the others are as they were.
  auto version = [&](Uuid t) { return l.MarksOf(t).Version; };
  EXPECT_EQ(version(t30), 2);
  // The transaction of 50 was changed by both moves, first cut and then emptied of its Income
  // part, so it went from version 1 to 2 to 3.
  EXPECT_EQ(version(t50), 3);
  EXPECT_EQ(version(tNeg), 1);
  EXPECT_EQ(version(t40), 1);
  auto changedBy = [&](Uuid t) {
    return l.Count("SELECT count(*) FROM transactions WHERE id = $1 AND last_modified_by = $2", {t, by}) == 1;
  };
  EXPECT_TRUE(changedBy(t30));
  EXPECT_FALSE(changedBy(t50));  // the second move named no one
  EXPECT_FALSE(changedBy(t40));
}

// A walk that needs more of Income's splits than a first read holds still
// takes them oldest first by date, whatever order they were written in.
TYPED_TEST(EnvelopesTest, StuffFromIncomeReachesPastTheFirstSplitsItReads) {
  auto& ctx = this->ctx_;
  Uuid income = this->ids_.Income;
  Uuid account = this->seed_->Account(this->book_);
  // Forty splits of 10 cents dated day 0 .. 39, written latest first, with a
  // negative split beside each of the first twenty days.
  std::vector<seed::TransactionParams> ps;
  // Writing the latest day first makes the order of insertion the reverse of the order by date, so
  // a walk that followed insertion would move the wrong splits.
  for (int day = 39; day >= 0; --day) {
    const std::string date = (Date::Parse("2024-01-01").value() + day).String();
    ps.push_back({.Date = date, .Cents = 10, .Payee = "Pay", .Envelope = income});
    if (day < 20) ps.push_back({.Date = date, .Cents = -1, .Payee = "Back", .Envelope = income});
  }
  const std::vector<Uuid> ids = this->seed_->Transactions(this->book_, account, ps);
  std::vector<Uuid> byDay(40);
  // The ids come back in the order of `ps`, so the 10 cent rows are met from day 39 down to day 0.
  // The negative rows are passed over and do not move `day`.
  for (size_t i = 0, day = 39; i < ps.size(); ++i) {
    if (ps[i].Cents == 10) byDay[day--] = ids[i];
  }
  Envelope rent = this->make("Rent");

  // 355 takes the 35 splits of days 0 to 34 whole (350) and 5 of the 10 on day 35, which gives 36
  // reassigned.
  ZeroResult r = this->svc_->StuffFromIncome(ctx, this->book_, rent.ID, 355);
  EXPECT_EQ(r.balanceCents, 355);
  EXPECT_EQ(r.reassigned, 36);
  using Row = seed::SplitRow;
  for (int day = 0; day < 35; ++day) {
    EXPECT_THAT(this->seed_->Splits(byDay[day]), ElementsAre(Row{byDay[day], rent.ID, 10})) << "day " << day;
  }
  auto cut = this->seed_->Splits(byDay[35]);
  // Puts the half that stayed in Income first, since the rows of a cut split come back in no
  // promised order.
  std::sort(cut.begin(), cut.end(),
            [&](const Row& a, const Row& b) { return a.Envelope == income && b.Envelope != income; });
  EXPECT_THAT(cut, ElementsAre(Row{byDay[35], income, 5}, Row{byDay[35], rent.ID, 5}));
  for (int day = 36; day < 40; ++day) {
    EXPECT_THAT(this->seed_->Splits(byDay[day]), ElementsAre(Row{byDay[day], income, 10})) << "day " << day;
  }
  // Income keeps 5 from day 35 and 40 from days 36 to 39, less the twenty negative splits of 1
  // cent, so 25 is left.
  EXPECT_EQ(this->balance(income), 45 - 20);
}

TYPED_TEST(EnvelopesTest, ZeroFromIncomeCoversWhatIncomeHolds) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Envelope ahead = this->make("Ahead");
  Envelope short_ = this->make("Short");
  this->fund(ahead.ID, 5);
  this->fund(short_.ID, -80);
  this->fund(this->ids_.Income, 50);

  // An envelope already above zero is left alone: nothing is taken back from it, and the call
  // succeeds with 0 reassigned.
  ZeroResult r = svc.ZeroFromIncome(ctx, this->book_, ahead.ID);
  EXPECT_EQ(r.balanceCents, 5);
  EXPECT_EQ(r.reassigned, 0);
  EXPECT_EQ(this->balance(this->ids_.Income), 50);

  // The envelope lacks 80 and Income holds 50, so the whole 50 moves and -30 remains. Where
  // StuffFromIncome refuses an amount Income cannot cover, this call moves what there is.
  r = svc.ZeroFromIncome(ctx, this->book_, short_.ID);
  EXPECT_EQ(r.balanceCents, -30);
  EXPECT_EQ(r.reassigned, 1);
  EXPECT_EQ(this->balance(this->ids_.Income), 0);
  EXPECT_THAT([&] { svc.ZeroFromIncome(ctx, this->book_, this->ids_.Income); }, ThrowsCode(ErrSystemEnvelope));
}

TYPED_TEST(EnvelopesTest, DirectAllocationsAreListedAndTotalled) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  EXPECT_TRUE(svc.ListAllocations(ctx, this->book_).empty());
  EXPECT_EQ(this->repo_->GetTotalEnvelopeAllocations(ctx, this->book_), 0);
  Envelope e = this->make("Saved");
  svc.CreateAllocation(ctx, this->book_, e.ID, 300, "2024-02-01", std::nullopt);
  // Made second but dated earlier, so its place at the head of the list shows an order by
  // effective date. A negative amount is allowed, as it takes money out again.
  EnvelopeAllocation first = svc.CreateAllocation(ctx, this->book_, e.ID, -50, "2024-01-15", "fix");
  EXPECT_THAT([&] { svc.CreateAllocation(ctx, this->book_, e.ID, 1, "15/01/2024", std::nullopt); },
              ThrowsCode(ErrInvalidDate));
  auto list = svc.ListAllocations(ctx, this->book_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, first.ID);
  EXPECT_EQ(list[0].EffectiveDate.String(), "2024-01-15");
  // 300 - 50 = 250. The allocation with the malformed date adds nothing, and the book's total
  // agrees with the balance of its only allocated envelope.
  EXPECT_EQ(this->repo_->GetTotalEnvelopeAllocations(ctx, this->book_), 250);
  EXPECT_EQ(this->balance(e.ID), 250);
}

}  // namespace
}  // namespace zorv::envelopes
