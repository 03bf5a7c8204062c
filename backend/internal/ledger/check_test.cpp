#include "internal/ledger/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "db/testing/dbtest.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/generate.hpp"

namespace zorv::ledger {
namespace {

using api::testing::TestConfig;
using api::testing::TestServer;
using platform::Uuid;
using testing::Quoted;
using testing::Texts;

const BookShape kSmall{.Seed = 7, .Transactions = 600, .Years = 2, .Accounts = 4};

template <class E>
class LedgerCheckTest : public dbtest::EngineTest<E> {
 protected:
  void exec(const std::string& sql) {
    db::Exec(this->DB(), this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"));
  }
  std::string one(const std::string& sql) {
    const auto rows = Texts(this->DB(), sql);
    if (rows.empty()) throw std::runtime_error("no row for: " + sql);
    return rows.front();
  }
  // What the checker finds wrong with one rule alone.
  std::vector<Finding> broken(std::string_view rule) {
    std::vector<Finding> kept;
    for (Finding& f : CheckBooks(this->DB(), this->ctx_)) {
      if (f.Rule == rule) kept.push_back(std::move(f));
    }
    return kept;
  }
  std::vector<Finding> keptBalances() { return broken("an account's kept balance is the sum of its transactions"); }
};
ZORV_ENGINE_TEST_SUITE(LedgerCheckTest);

TYPED_TEST(LedgerCheckTest, GeneratedBookIsSoundAndAgreesWithTheAPI) {
  const auto book = GenerateBook(this->DB(), this->ctx_, kSmall);
  ASSERT_EQ(book.Transactions, kSmall.Transactions + kSmall.Accounts);
  // The book holds every kind of row the checker looks at.
  for (const char* kind : {"transfer_group_id IS NOT NULL", "status = 'reconciled'", "external_id = 'initial-balance'",
                           "id IN (SELECT transaction_id FROM transaction_envelope_allocations GROUP BY transaction_id "
                           "HAVING COUNT(*) > 1)"}) {
    EXPECT_FALSE(Texts(this->DB(), std::string("SELECT CAST(id AS TEXT) FROM transactions WHERE ") + kind).empty())
        << kind;
  }
  const auto found = CheckBooks(this->DB(), this->ctx_);
  EXPECT_TRUE(found.empty()) << Describe(found);

  auto srv = TestServer::Start(TestConfig(*this->tdb_));
  srv.SignInAs({book.User, book.Book});
  testing::CrossCheckAPI(srv, this->DB(), book.Book, "2015-01-01", "2016-12-31");
}

TYPED_TEST(LedgerCheckTest, SameSeedSameBookApartFromIds) {
  const auto a = GenerateBook(this->DB(), this->ctx_, kSmall);
  const auto b = GenerateBook(this->DB(), this->ctx_, kSmall);
  auto content = [&](const GeneratedBook& g) {
    const std::string book = Quoted(g.Book);
    auto rows = Texts(this->DB(),
                      "SELECT a.name || '|' || CAST(t.date AS TEXT) || '|' || t.payee || '|' || "
                      "CAST(t.amount_cents AS TEXT) || '|' || t.status || '|' || "
                      "CASE WHEN t.transfer_group_id IS NULL THEN '' ELSE 'transfer' END "
                      "FROM transactions t JOIN accounts a ON a.id = t.account_id WHERE t.book_id = " +
                          book);
    for (auto& row : Texts(this->DB(),
                           "SELECT CAST(t.date AS TEXT) || '|' || t.payee || '|' || COALESCE(e.name, '-') || '|' || "
                           "CAST(s.amount_cents AS TEXT) FROM transaction_envelope_allocations s "
                           "JOIN transactions t ON t.id = s.transaction_id "
                           "LEFT JOIN envelopes e ON e.id = s.envelope_id WHERE t.book_id = " +
                               book)) {
      rows.push_back("split|" + row);
    }
    for (auto& row : Texts(this->DB(),
                           "SELECT a.name || '|' || CAST(r.statement_date AS TEXT) || '|' || "
                           "CAST(r.statement_ending_balance_cents AS TEXT) FROM reconciliations r "
                           "JOIN accounts a ON a.id = r.account_id WHERE r.book_id = " +
                               book)) {
      rows.push_back("reconciliation|" + row);
    }
    return std::multiset<std::string>(rows.begin(), rows.end());
  };
  const auto first = content(a);
  EXPECT_GT(first.size(), static_cast<size_t>(kSmall.Transactions));
  EXPECT_EQ(first, content(b));
  EXPECT_NE(a.Book, b.Book);
}

// Each fixture breaks one rule of a sound book by SQL; the checker must name
// exactly the rows at fault.
TYPED_TEST(LedgerCheckTest, NamesTheRowsOfEachBrokenRule) {
  struct Case {
    const char* name;
    // Breaks the book and returns the subjects the checker must name.
    std::function<std::set<std::string>()> breakBook;
  };
  const std::string expense =
      "SELECT CAST(id AS TEXT) FROM transactions WHERE transfer_group_id IS NULL AND external_id IS NULL "
      "AND status <> 'reconciled' AND amount_cents < 0 ORDER BY date, id";
  const Case cases[] = {
      {"one allocation changed",
       [&] {
         const std::string t = this->one(expense);
         this->exec(
             "UPDATE transaction_envelope_allocations SET amount_cents = amount_cents - 1 WHERE id = "
             "(SELECT id FROM transaction_envelope_allocations WHERE transaction_id = '" +
             t + "' ORDER BY id LIMIT 1)");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a transaction without allocations",
       [&] {
         const std::string t = this->one(expense);
         this->exec("DELETE FROM transaction_envelope_allocations WHERE transaction_id = '" + t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a transfer group of three",
       [&] {
         const std::string leg =
             this->one("SELECT CAST(id AS TEXT) FROM transactions WHERE transfer_group_id IS NOT NULL ORDER BY id");
         const std::string other = this->one(
             "SELECT CAST(id AS TEXT) FROM transactions WHERE transfer_group_id = "
             "(SELECT transfer_group_id FROM transactions WHERE id = '" +
             leg + "') AND id <> '" + leg + "'");
         const std::string third = this->one(expense);
         this->exec(
             "UPDATE transactions SET transfer_group_id = (SELECT transfer_group_id FROM transactions WHERE "
             "id = '" +
             leg + "') WHERE id = '" + third + "'");
         return std::set<std::string>{"transaction " + leg, "transaction " + other, "transaction " + third};
       }},
      {"a reconciled row without its reconciliation",
       [&] {
         const std::string t = this->one(expense);
         this->exec(
             "UPDATE transactions SET status = 'reconciled', reconciled_at = '2016-03-01 09:00:00' "
             "WHERE id = '" +
             t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a reconciled row marked by a reconciliation of another account",
       [&] {
         const std::string t =
             this->one("SELECT CAST(id AS TEXT) FROM transactions WHERE status = 'reconciled' ORDER BY id");
         this->exec(
             "UPDATE transactions SET reconciliation_id = (SELECT r.id FROM reconciliations r "
             "WHERE r.account_id <> transactions.account_id ORDER BY r.id LIMIT 1) WHERE id = '" +
             t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a cleared row still carrying its reconciliation",
       [&] {
         const std::string t =
             this->one("SELECT CAST(id AS TEXT) FROM transactions WHERE status = 'reconciled' ORDER BY id");
         this->exec("UPDATE transactions SET status = 'cleared' WHERE id = '" + t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"an initial balance of another account",
       [&] {
         const std::string account = this->one("SELECT CAST(id AS TEXT) FROM accounts ORDER BY id");
         this->exec(
             "UPDATE accounts SET initial_balance_transaction_id = (SELECT t.id FROM transactions t "
             "WHERE t.account_id <> accounts.id AND t.external_id = 'initial-balance' ORDER BY t.id LIMIT 1) WHERE id "
             "= '" +
             account + "'");
         return std::set<std::string>{"account " + account};
       }},
      {"an initial balance without its payee",
       [&] {
         const std::string account = this->one(
             "SELECT CAST(id AS TEXT) FROM accounts WHERE initial_balance_transaction_id IS NOT NULL ORDER BY id");
         this->exec(
             "UPDATE transactions SET payee = 'Opening' WHERE id = (SELECT initial_balance_transaction_id "
             "FROM accounts WHERE id = '" +
             account + "')");
         return std::set<std::string>{"account " + account};
       }},
      {"a kept balance off by a cent",
       [&] {
         const std::string account = this->one("SELECT CAST(id AS TEXT) FROM accounts ORDER BY id");
         this->exec("UPDATE account_balances SET balance_low = balance_low + 1 WHERE account_id = '" + account + "'");
         return std::set<std::string>{"account " + account};
       }},
      {"a kept count of splits in the user's envelopes off by one",
       [&] {
         const std::string t = this->one("SELECT CAST(transaction_id AS TEXT) FROM enveloped_transactions ORDER BY 1");
         this->exec("UPDATE enveloped_transactions SET splits = splits + 1 WHERE transaction_id = '" + t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a kept count of splits in the user's envelopes missing",
       [&] {
         const std::string t =
             this->one("SELECT CAST(transaction_id AS TEXT) FROM enveloped_transactions ORDER BY 1 DESC");
         this->exec("DELETE FROM enveloped_transactions WHERE transaction_id = '" + t + "'");
         return std::set<std::string>{"transaction " + t};
       }},
      {"a kept balance missing",
       [&] {
         const std::string account = this->one("SELECT CAST(id AS TEXT) FROM accounts ORDER BY id DESC");
         this->exec("DELETE FROM account_balances WHERE account_id = '" + account + "'");
         return std::set<std::string>{"account " + account};
       }},
      {"an envelope's kept balance off by a cent",
       [&] {
         const std::string envelope = this->one("SELECT CAST(id AS TEXT) FROM envelopes ORDER BY id");
         this->exec("UPDATE envelope_balances SET balance_low = balance_low - 1 WHERE envelope_id = '" + envelope +
                    "'");
         return std::set<std::string>{"envelope " + envelope};
       }},
      {"a positive split of Income not listed in its order",
       [&] {
         const std::string split = this->one("SELECT CAST(split_id AS TEXT) FROM income_splits ORDER BY 1");
         this->exec("DELETE FROM income_splits WHERE split_id = '" + split + "'");
         return std::set<std::string>{"split " + split};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->tdb_ = dbtest::TestDatabase::Create(TypeParam::kEngine);
    GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 3, .Transactions = 200, .Years = 1, .Accounts = 3});
    const auto want = c.breakBook();
    std::set<std::string> named;
    for (const Finding& f : CheckBooks(this->DB(), this->ctx_)) named.insert(f.Subject);
    EXPECT_EQ(named, want);
  }
}

// Every way the database can change transactions keeps each account's
// balance: one row or many in a statement, an amount or an account changed,
// rows and whole accounts deleted, new accounts and rows.
TYPED_TEST(LedgerCheckTest, KeptBalancesFollowEveryWrite) {
  GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 5, .Transactions = 300, .Years = 1, .Accounts = 3});
  const std::string book = this->one("SELECT CAST(id AS TEXT) FROM books ORDER BY id");
  // The two accounts with the most transactions (some accounts may have none).
  const auto busiest = Texts(this->DB(),
                             "SELECT CAST(account_id AS TEXT) FROM transactions GROUP BY account_id "
                             "ORDER BY COUNT(*) DESC, account_id LIMIT 2");
  ASSERT_EQ(busiest.size(), 2u);
  const std::string first = busiest[0], last = busiest[1];
  // A row of one account that can move to the other: the other account has
  // no row of its bank reference (the ids are new each run, so which row comes
  // first by id is not fixed).
  const auto movable = [](const std::string& from, const std::string& to, const char* order) {
    return "(SELECT id FROM transactions t WHERE account_id = '" + from +
           "' AND NOT EXISTS (SELECT 1 FROM transactions o WHERE o.account_id = '" + to +
           "' AND o.external_id = t.external_id) ORDER BY id " + order + " LIMIT 1)";
  };
  const std::string row = movable(first, last, "ASC");
  const std::string fresh = "0b0b0b0b-0000-4000-8000-000000000001";
  const std::pair<const char*, std::string> writes[] = {
      {"an amount changed", "UPDATE transactions SET amount_cents = amount_cents - 7 WHERE id = " + row},
      {"a transaction moved to another account",
       "UPDATE transactions SET account_id = '" + last + "' WHERE id = " + row},
      {"amount and account changed at once",
       "UPDATE transactions SET account_id = '" + first +
           "', amount_cents = amount_cents + 1000 WHERE id = " + movable(last, first, "DESC")},
      {"many rows of every account in one statement", "UPDATE transactions SET amount_cents = amount_cents * 2"},
      {"a change that leaves amounts as they were", "UPDATE transactions SET payee = payee || ' (seen)'"},
      {"rows deleted", "DELETE FROM transactions WHERE id IN (SELECT id FROM transactions ORDER BY id LIMIT 10)"},
      {"a new account",
       "INSERT INTO accounts (id, book_id, name, type) VALUES ('" + fresh + "', '" + book + "', 'Spare', 'cash')"},
      {"a row in the new account",
       "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES "
       "('0b0b0b0b-0000-4000-8000-000000000002', '" +
           book + "', '" + fresh + "', '2024-05-01', 4321)"},
      {"an account deleted with its transactions", "DELETE FROM accounts WHERE id = '" + last + "'"},
      {"every transaction deleted", "DELETE FROM transactions"},
  };
  for (const auto& [name, sql] : writes) {
    SCOPED_TRACE(name);
    EXPECT_GT(this->DB().Exec(this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"), {}), 0);
    const auto kept = this->keptBalances();
    EXPECT_TRUE(kept.empty()) << Describe(kept);
  }
  // Every balance reads nought: the kept row with the changes noted beside it.
  EXPECT_EQ(this->one("SELECT CAST(COUNT(*) AS TEXT) FROM account_balances b"
                      " LEFT JOIN (SELECT account_id, SUM(delta_high) AS high, SUM(delta_low) AS low"
                      " FROM account_balance_changes GROUP BY account_id) c ON c.account_id = b.account_id"
                      " WHERE b.balance_high + COALESCE(c.high, 0) <> 0 OR b.balance_low + COALESCE(c.low, 0) <> 0"),
            "0");
}

// Every way the database can change splits keeps each transaction's count of
// splits in the user's envelopes: one split or many in a statement, moved
// between the user's envelopes, Income and Expense or none, an amount alone
// changed, the transaction moved to another account, an envelope deleted
// under its splits, splits, transactions, an account and the book deleted.
TYPED_TEST(LedgerCheckTest, KeptEnvelopedCountsFollowEveryWrite) {
  const auto book =
      GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 5, .Transactions = 300, .Years = 1, .Accounts = 3});
  ASSERT_GE(book.Envelopes.size(), 2u);
  const std::string mine = "'" + book.Envelopes[0].String() + "'", other = "'" + book.Envelopes[1].String() + "'";
  const std::string expense = "'" + book.Expense.String() + "'";
  const auto splitIn = [](const std::string& envelope, const char* order) {
    return "(SELECT id FROM transaction_envelope_allocations WHERE envelope_id = " + envelope + " ORDER BY id " +
           order + " LIMIT 1)";
  };
  const std::string marked = "(SELECT transaction_id FROM enveloped_transactions ORDER BY transaction_id LIMIT 1)";
  const std::string account = "'" + book.Accounts[0].String() + "'";
  const std::pair<const char*, std::string> writes[] = {
      {"a split moved from Expense to the user's envelope",
       "UPDATE transaction_envelope_allocations SET envelope_id = " + mine + " WHERE id = " + splitIn(expense, "ASC")},
      {"a split moved from the user's envelope to Expense",
       "UPDATE transaction_envelope_allocations SET envelope_id = " + expense + " WHERE id = " + splitIn(mine, "DESC")},
      {"a split moved between the user's envelopes",
       "UPDATE transaction_envelope_allocations SET envelope_id = " + other + " WHERE id = " + splitIn(mine, "ASC")},
      {"a split left without envelope",
       "UPDATE transaction_envelope_allocations SET envelope_id = NULL WHERE id = " + splitIn(other, "ASC")},
      {"amounts alone changed", "UPDATE transaction_envelope_allocations SET amount_cents = amount_cents"},
      {"a second split in the user's envelope",
       "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES "
       "('0c0c0c0c-0000-4000-8000-000000000001', " +
           marked + ", " + mine + ", 0)"},
      {"many splits swapped between Expense and the user's envelope in one statement",
       "UPDATE transaction_envelope_allocations SET envelope_id = (SELECT e.id FROM envelopes e WHERE e.id IN (" +
           expense + ", " + mine +
           ") AND e.id <> transaction_envelope_allocations.envelope_id) WHERE envelope_id IN (" + expense + ", " +
           mine + ")"},
      {"a transaction moved to another account",
       "UPDATE transactions SET account_id = '" + book.Accounts[1].String() + "' WHERE id = " + marked},
      {"an envelope deleted under its splits", "DELETE FROM envelopes WHERE id = " + other},
      {"splits deleted",
       "DELETE FROM transaction_envelope_allocations WHERE id IN (SELECT id FROM transaction_envelope_allocations "
       "WHERE envelope_id = " +
           mine + " ORDER BY id LIMIT 5)"},
      {"transactions deleted",
       "DELETE FROM transactions WHERE id IN (SELECT transaction_id FROM enveloped_transactions ORDER BY "
       "transaction_id LIMIT 5)"},
      {"an account deleted with its transactions", "DELETE FROM accounts WHERE id = " + account},
      {"the book deleted", "DELETE FROM books WHERE id = '" + book.Book.String() + "'"},
  };
  for (const auto& [name, sql] : writes) {
    SCOPED_TRACE(name);
    EXPECT_GT(this->DB().Exec(this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"), {}), 0);
    const auto kept = this->broken("a transaction's kept count of splits in the user's envelopes is their number");
    EXPECT_TRUE(kept.empty()) << Describe(kept);
  }
  EXPECT_EQ(this->one("SELECT CAST(COUNT(*) AS TEXT) FROM enveloped_transactions"), "0");
}

// Every way the database can change splits, direct allocations and
// envelope transfers keeps each envelope's balance and the order of Income's
// positive splits: one row or many in a statement, a split moved between
// envelopes, into or out of Income, cut, dropped to nought, its transaction's
// date changed, transfers and allocations written and deleted, an envelope
// deleted under its rows (its transfers go with it), transactions, an
// account and the book deleted.
TYPED_TEST(LedgerCheckTest, KeptEnvelopeBalancesAndIncomeOrderFollowEveryWrite) {
  const auto book =
      GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 5, .Transactions = 300, .Years = 1, .Accounts = 3});
  ASSERT_GE(book.Envelopes.size(), 2u);
  const auto q = [](const Uuid& id) { return "'" + id.String() + "'"; };
  const std::string mine = q(book.Envelopes[0]), other = q(book.Envelopes[1]), income = q(book.Income);
  const auto splitIn = [](const std::string& envelope, const char* order) {
    return "(SELECT id FROM transaction_envelope_allocations WHERE envelope_id = " + envelope +
           " AND amount_cents > 0 ORDER BY id " + order + " LIMIT 1)";
  };
  const std::string bookID = q(book.Book);
  const std::string spare = "'0d0d0d0d-0000-4000-8000-000000000001'";
  const auto transfer = [&](int n, const std::string& from, const std::string& to, int64_t amount) {
    return "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
           "VALUES ('0d0d0d0d-0000-4000-8000-00000000010" +
           std::to_string(n) + "', " + bookID + ", " + from + ", " + to + ", " + std::to_string(amount) +
           ", '2024-02-01')";
  };
  const std::pair<const char*, std::string> writes[] = {
      {"a split of Income moved whole to the user's envelope",
       "UPDATE transaction_envelope_allocations SET envelope_id = " + mine + " WHERE id = " + splitIn(income, "ASC")},
      {"a split of Income cut",
       "UPDATE transaction_envelope_allocations SET amount_cents = amount_cents - 1 WHERE id = " +
           splitIn(income, "DESC")},
      {"a split moved into Income",
       "UPDATE transaction_envelope_allocations SET envelope_id = " + income + " WHERE id = " + splitIn(mine, "ASC")},
      {"a split of Income dropped to nought",
       "UPDATE transaction_envelope_allocations SET amount_cents = 0 WHERE id = " + splitIn(income, "ASC")},
      {"a split of Income's transaction redated",
       "UPDATE transactions SET date = '2015-06-30' WHERE id = (SELECT transaction_id FROM "
       "transaction_envelope_allocations WHERE id = " +
           splitIn(income, "DESC") + ")"},
      {"a split left without envelope",
       "UPDATE transaction_envelope_allocations SET envelope_id = NULL WHERE id = (SELECT id FROM "
       "transaction_envelope_allocations WHERE envelope_id = " +
           other + " ORDER BY id LIMIT 1)"},
      {"a new split in Income",
       "INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES "
       "('0d0d0d0d-0000-4000-8000-000000000002', (SELECT transaction_id FROM transaction_envelope_allocations "
       "WHERE envelope_id = " +
           income + " ORDER BY id LIMIT 1), " + income + ", 250)"},
      {"amounts alone changed everywhere",
       "UPDATE transaction_envelope_allocations SET amount_cents = amount_cents * 2"},
      {"many splits swapped between Income and the user's envelope in one statement",
       "UPDATE transaction_envelope_allocations SET envelope_id = (SELECT e.id FROM envelopes e WHERE e.id IN (" +
           income + ", " + mine + ") AND e.id <> transaction_envelope_allocations.envelope_id) WHERE envelope_id IN (" +
           income + ", " + mine + ")"},
      {"a new envelope", "INSERT INTO envelopes (id, book_id, name) VALUES (" + spare + ", " + bookID + ", 'Spare')"},
      {"transfers in and out", transfer(1, income, spare, 5000)},
      {"a transfer onwards", transfer(2, spare, mine, 1200)},
      {"a transfer changed", "UPDATE envelope_transfers SET amount_cents = amount_cents + 1, to_envelope_id = " +
                                 other + " WHERE id = '0d0d0d0d-0000-4000-8000-000000000102'"},
      {"a direct allocation",
       "INSERT INTO envelope_allocations (id, book_id, envelope_id, amount_cents, effective_date) VALUES "
       "('0d0d0d0d-0000-4000-8000-000000000003', " +
           bookID + ", " + spare + ", -300, '2024-01-01')"},
      {"every direct allocation changed", "UPDATE envelope_allocations SET amount_cents = amount_cents + 11"},
      {"transfers deleted",
       "DELETE FROM envelope_transfers WHERE id IN (SELECT id FROM envelope_transfers ORDER BY id "
       "LIMIT 3)"},
      {"an envelope deleted under its rows", "DELETE FROM envelopes WHERE id = " + spare},
      {"transactions deleted",
       "DELETE FROM transactions WHERE id IN (SELECT transaction_id FROM transaction_envelope_allocations WHERE "
       "envelope_id = " +
           income + " ORDER BY id LIMIT 5)"},
      {"an account deleted with its transactions", "DELETE FROM accounts WHERE id = " + q(book.Accounts[0])},
      {"the book deleted", "DELETE FROM books WHERE id = " + bookID},
  };
  for (const auto& [name, sql] : writes) {
    SCOPED_TRACE(name);
    EXPECT_GT(this->DB().Exec(this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"), {}), 0);
    auto kept = this->broken("an envelope's kept balance is the sum of its rows");
    EXPECT_TRUE(kept.empty()) << Describe(kept);
    kept = this->broken("Income's positive splits are listed in the order a move takes them");
    EXPECT_TRUE(kept.empty()) << Describe(kept);
  }
  EXPECT_EQ(this->one("SELECT CAST(COUNT(*) AS TEXT) FROM envelope_balances"), "0");
  EXPECT_EQ(this->one("SELECT CAST(COUNT(*) AS TEXT) FROM income_splits"), "0");
}

// Writers of one account while another holds its kept balance (as a fold
// does until it commits): each notes its change beside the held row without
// waiting, the balance reads right throughout, and a later write folds the
// noted changes in (a write folds one time in eight).
TYPED_TEST(LedgerCheckTest, AChangeNotedBesideAHeldBalanceIsFoldedInLater) {
  if constexpr (TypeParam::kEngine != db::Engine::Postgres) {
    GTEST_SKIP() << "one writer at a time: every write changes the kept balance itself";
  } else {
    GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 5, .Transactions = 100, .Years = 1, .Accounts = 2});
    const std::string account = this->one(
        "SELECT CAST(account_id AS TEXT) FROM transactions GROUP BY account_id ORDER BY COUNT(*) DESC, account_id");
    const auto rowOf = [&](int n) {
      return "(SELECT id FROM transactions WHERE account_id = '" + account + "' ORDER BY id LIMIT 1 OFFSET " +
             std::to_string(n) + ")";
    };
    const auto write = [&](db::DBTX& on, const std::string& sql) {
      EXPECT_EQ(on.Exec(this->ctx_, db::Statement("-- name: LedgerFixture :exec\n" + sql + "\n"), {}), 1);
    };
    const std::string noted =
        "SELECT CAST(COUNT(*) AS TEXT) FROM account_balance_changes WHERE account_id = '" + account + "'";
    const int before = std::stoi(this->one(noted));  // left noted by the writes of the book itself

    auto holder = this->DB().Begin(this->ctx_);
    write(*holder, "UPDATE account_balances SET balance_high = balance_high WHERE account_id = '" + account + "'");
    write(*holder, "UPDATE transactions SET amount_cents = amount_cents + 100 WHERE id = " + rowOf(0));
    constexpr int kBeside = 40;
    for (int i = 0; i < kBeside; ++i) {
      write(this->DB(), "UPDATE transactions SET amount_cents = amount_cents + " + std::to_string(i % 2 ? -7 : 20) +
                            " WHERE id = " + rowOf(1 + i % 5));
    }
    EXPECT_EQ(this->one(noted), std::to_string(before + kBeside));
    holder->Commit();
    auto kept = this->keptBalances();
    EXPECT_TRUE(kept.empty()) << Describe(kept);

    // A fold takes every change noted so far; the chance that none of the
    // writes below folds is (7/8)^400.
    int writes = 0;
    for (; writes < 400 && this->one(noted) != "0"; ++writes) {
      write(this->DB(), "UPDATE transactions SET amount_cents = amount_cents + " + std::to_string(writes % 2 ? -3 : 3) +
                            " WHERE id = " + rowOf(2));
    }
    EXPECT_EQ(this->one(noted), "0") << "after " << writes << " writes";
    kept = this->keptBalances();
    EXPECT_TRUE(kept.empty()) << Describe(kept);
  }
}

}  // namespace
}  // namespace zorv::ledger
