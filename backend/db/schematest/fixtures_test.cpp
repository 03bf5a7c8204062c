// The data moves of the migration series: each fixture is loaded at the
// version just before the script that moves it, then the database is
// migrated on and the result checked.

#include <gtest/gtest.h>

#include "db/core/script.hpp"
#include "db/schematest/fixture.hpp"
#include "migrations_sqlite/fs.hpp"

namespace zorv::db::schematest {
namespace {

// A household, a member, a book and an account, as the schema has them from
// the household and book restructure on.
constexpr std::string_view kBook = R"sql(
INSERT INTO households (id, name) VALUES ({h1}, 'Home');
INSERT INTO users (id, household_id, email) VALUES ({u1}, {h1}, 'ann@example.com');
INSERT INTO books (id, household_id, name) VALUES ({b1}, {h1}, 'Main');
INSERT INTO accounts (id, book_id, name, type) VALUES ({a1}, {b1}, 'Checking', 'checking');
)sql";

// Base of the data move tests. It adds a way to load rows that break foreign keys and a check that
// none are left broken. Both differ by engine: SQLite can switch enforcement off for a connection,
// while on PostgreSQL the keys stay in force throughout.
class DataMoveTest : public EngineTest {
 protected:
  // Loads `sql` with foreign keys off on SQLite, as an older release could
  // leave rows that break them.
  void LoadUnchecked(std::string_view sql) {
    if (!Postgres()) Run("PRAGMA foreign_keys = OFF");
    Run(sql);
    // Run reports errors without throwing, so enforcement comes back on even after a failed load.
    // Switching it on does not examine the rows already there, so the broken ones stay for the
    // migration to deal with.
    if (!Postgres()) Run("PRAGMA foreign_keys = ON");
  }
  void ExpectForeignKeysHold() {
    if (!Postgres()) {
      // foreign_key_check returns one row per violation whatever the enforcement setting, so an
      // empty result means that no reference dangles.
      EXPECT_EQ(db_->Query("PRAGMA foreign_key_check").size(), 0u);
    }
  }
};

// At version 27 a household still plays the part of a book. The fixture has three users and three
// such households, with memberships that cross: bk1 has u1 and later u2, bk2 has u2 and later u3,
// and bk3 has none although u3 belongs to it. The result should be three new households, one per
// user, and two books.
TEST_P(DataMoveTest, HouseholdsBecomeBooksUnderOneHouseholdPerUser) {
  Migrate(*db_, 27);
  Run(R"sql(
INSERT INTO households (id, name, created_at) VALUES ({bk1}, 'Ann', '2023-01-01 09:00:00.000');
INSERT INTO households (id, name, created_at) VALUES ({bk2}, 'Bob', '2023-02-01 09:00:00.000');
INSERT INTO households (id, name, created_at) VALUES ({bk3}, 'Left over', '2023-03-01 09:00:00.000');
INSERT INTO users (id, household_id, email, created_at) VALUES ({u1}, {bk1}, 'ann@example.com', '2023-01-01 10:00:00.000');
INSERT INTO users (id, household_id, email, created_at) VALUES ({u2}, {bk2}, 'bob', '2023-02-01 10:00:00.000');
INSERT INTO users (id, household_id, email, created_at) VALUES ({u3}, {bk3}, 'cy@example.com', '2023-03-01 10:00:00.000');
INSERT INTO book_memberships (user_id, household_id, created_at) VALUES ({u1}, {bk1}, '2023-01-01 10:00:00.000');
INSERT INTO book_memberships (user_id, household_id, created_at) VALUES ({u2}, {bk2}, '2023-02-01 10:00:00.000');
INSERT INTO book_memberships (user_id, household_id, created_at) VALUES ({u2}, {bk1}, '2023-02-02 10:00:00.000');
INSERT INTO book_memberships (user_id, household_id, created_at) VALUES ({u3}, {bk2}, '2023-03-01 10:00:00.000');
INSERT INTO boxes (id, household_id, name) VALUES ({x1}, {bk1}, 'Default');
INSERT INTO boxes (id, household_id, name) VALUES ({x3}, {bk3}, 'Default');
INSERT INTO envelopes (id, household_id, box_id, name) VALUES ({e3}, {bk3}, {x3}, 'Old');
INSERT INTO accounts (id, household_id, name, type) VALUES ({a1}, {bk1}, 'Checking', 'checking');
INSERT INTO accounts (id, household_id, name, type) VALUES ({a3}, {bk3}, 'Old', 'cash');
INSERT INTO transactions (id, household_id, account_id, date, amount_cents) VALUES ({t1}, {bk1}, {a1}, '2023-05-01', 10);
INSERT INTO transactions (id, household_id, account_id, date, amount_cents) VALUES ({t3}, {bk3}, {a3}, '2023-05-01', 30);
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES ({al3}, {t3}, {e3}, 30);
INSERT INTO sessions (id, user_id, token_hash, expires_at, active_household_id) VALUES ({se1}, {u1}, 'h1', '2030-01-01 00:00:00.000', {bk1});
INSERT INTO sessions (id, user_id, token_hash, expires_at, active_household_id) VALUES ({se2}, {u2}, 'h2', '2030-01-01 00:00:00.000', {bk3});
)sql");
  // Runs through to the newest version, so the checks below use the final names, such as stacks
  // for what the fixture loaded as boxes.
  Migrate(*db_);

  // cy's old book has no membership left and goes; cy stays, with a household of its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM households"), 3);
  EXPECT_EQ(Text("SELECT h.name FROM households h JOIN users u ON u.household_id = h.id WHERE u.id = {u3}"),
            "cy's household");
  EXPECT_EQ(Text("SELECT h.name FROM households h JOIN users u ON u.household_id = h.id WHERE u.id = {u1}"),
            "ann's household");
  // This email is plain 'bob', with no "@", and the whole of it has to be used.
  EXPECT_EQ(Text("SELECT h.name FROM households h JOIN users u ON u.household_id = h.id WHERE u.id = {u2}"),
            "bob's household");
  // The fixture's households were created at 09:00 and its users at 10:00, so a match proves that
  // each household took its user's time and is not an old row left in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users u JOIN households h ON h.id = u.household_id "
                  "WHERE h.created_at = u.created_at"),
            3);
  if (!Postgres()) {
    // The script makes the new ids itself: each must read as a version-4 UUID.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM households WHERE length(id) = 36 AND id NOT GLOB '*[^0-9a-f-]*' "
                    "AND substr(id, 9, 1) || substr(id, 14, 2) || substr(id, 19, 1) || substr(id, 24, 1) = '--4--' "
                    "AND substr(id, 20, 1) IN ('8', '9', 'a', 'b')"),
              3);
  }
  // The shared book goes to its earliest member; the book without members is gone with its content.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM books b JOIN users u ON u.household_id = b.household_id "
                  "WHERE (b.id = {bk1} AND u.id = {u1}) OR (b.id = {bk2} AND u.id = {u2})"),
            2);
  // The join above would not notice a surplus book, so the total is checked too: bk1 and bk2
  // remain, bk3 does not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM books"), 2);
  // Each name gives a different UUID, so one list of ids serves for all five tables. In each of
  // them exactly one of the ids was loaded, and it belonged to bk3.
  for (std::string_view table :
       {"stacks", "envelopes", "accounts", "transactions", "transaction_envelope_allocations"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id IN ({x3}, {e3}, {a3}, {t3}, {al3})"), 0)
        << table;
  }
  // The old household id lives on as the book id. Text returns the bare UUID, so it is compared
  // with Id, which adds no quotes as Sub does.
  EXPECT_EQ(Text("SELECT book_id FROM accounts WHERE id = {a1}"), Id("bk1"));
  // Only u1, the user created first, is expected to be admin.
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = {u1}"), "admin");
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = {u2}"), "user");
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = {u3}"), "user");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE status = 'active'"), 3);
  EXPECT_EQ(Text("SELECT active_book_id FROM sessions WHERE id = {se1}"), Id("bk1"));
  // This session was active in bk3, which is gone. The session itself has to stay, with its active
  // book cleared.
  EXPECT_EQ(Text("SELECT active_book_id FROM sessions WHERE id = {se2}"), "<null>");
  ExpectForeignKeysHold();
  // A database that held data through the restructure ends with the same schema as a new one.
  ExpectExpectedSchema(*db_);
}

// Starts from the first version, where a user's household_id is the only tie to a book, and stops
// at 23, where memberships still refer to household_id.
TEST_P(DataMoveTest, EveryUserBecomesAMemberOfTheBookItHad) {
  Migrate(*db_, 1);
  Run(R"sql(
INSERT INTO households (id, name) VALUES ({bk1}, 'Ann'), ({bk2}, 'Bob');
INSERT INTO users (id, household_id, email, created_at) VALUES ({u1}, {bk1}, 'ann@example.com', '2023-01-01 10:00:00.000');
INSERT INTO users (id, household_id, email, created_at) VALUES ({u2}, {bk2}, 'bob@example.com', '2023-02-01 10:00:00.000');
)sql");
  Migrate(*db_, 23);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM book_memberships"), 2);
  // Checks that each membership has its user's own household and creation time. The count before
  // it rules out extra rows, which this join would pass over.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM book_memberships m JOIN users u ON u.id = m.user_id "
                  "WHERE m.household_id = u.household_id AND m.created_at = u.created_at"),
            2);
}

// Covers the four ways a transaction can have come in: t1 from a QFX file, t2 from a CSV file, t3
// from neither a file nor a sync, and t4 from both the QFX file and a sync.
TEST_P(DataMoveTest, SourcesAreFilledFromSyncsAndImportsWithQfxAsOfx) {
  // V(38) is 38 on PostgreSQL and 39 on SQLite, whose series runs one higher from version 33 on.
  // Tests that run on both engines need V for such versions; a plain number would stop the two at
  // different scripts.
  Migrate(*db_, V(38));
  Run(kBook);
  Run(R"sql(
INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by, status)
  VALUES ({ib1}, {b1}, {a1}, 'qfx', 'march.qfx', {u1}, 'committed');
INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by, status)
  VALUES ({ib2}, {b1}, {a1}, 'csv', 'april.csv', {u1}, 'committed');
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, import_batch_id) VALUES ({t1}, {b1}, {a1}, '2024-03-01', 1, {ib1});
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, import_batch_id) VALUES ({t2}, {b1}, {a1}, '2024-04-01', 2, {ib2});
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t3}, {b1}, {a1}, '2024-04-02', 3);
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, import_batch_id) VALUES ({t4}, {b1}, {a1}, '2024-03-02', 4, {ib1});
INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id) VALUES ({t4}, {b1}, 'ACT-1', 'TX-4');
)sql");
  Migrate(*db_);

  // Joins a transaction's sources in sorted order, so the result does not depend on the order of
  // insertion; no rows give "". Query is called on the database directly, so the "{id}" built here
  // has to go through Sub by hand.
  auto sources = [&](std::string_view id) {
    std::string out;
    for (const auto& row : db_->Query(Sub("SELECT source FROM transaction_sources WHERE transaction_id = {" +
                                          std::string(id) + "} ORDER BY source"))) {
      out += (out.empty() ? "" : ",") + row[0].value_or("");
    }
    return out;
  };
  EXPECT_EQ(sources("t1"), "ofx");
  EXPECT_EQ(sources("t2"), "csv");
  // A transaction with no batch and no synced identity gets no source row at all, not a guessed
  // one.
  EXPECT_EQ(sources("t3"), "");
  // Two origins make two rows, and the 'qfx' batch counts as 'ofx'.
  EXPECT_EQ(sources("t4"), "ofx,simplefin");
}

// Before the move an identity points at a simplefin_accounts row; afterwards it holds that row's
// sfin_id as text. For t1 the reference to sa1 therefore turns into 'ACT-9'.
TEST_P(DataMoveTest, SyncedIdentitiesAreKeyedByTheServiceAccountId) {
  Migrate(*db_, V(36));
  Run(kBook);
  Run(R"sql(
INSERT INTO simplefin_connections (id, book_id, access_url) VALUES ({c1}, {b1}, 'sealed');
INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name) VALUES ({sa1}, {b1}, {c1}, 'ACT-9', 'Checking');
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t1}, {b1}, {a1}, '2024-03-01', 1);
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {a1}, '2024-03-02', 2);
INSERT INTO simplefin_transaction_ids (transaction_id, book_id, simplefin_account_id, sfin_id, pending)
  VALUES ({t1}, {b1}, {sa1}, 'TX-1', true);
)sql");
  // {gone} is an id that no row has. Only SQLite can be brought into this state here, since
  // PostgreSQL would refuse the insert.
  if (!Postgres()) {
    // An identity whose reported account was deleted without the cascade.
    LoadUnchecked(
        "INSERT INTO simplefin_transaction_ids (transaction_id, book_id, simplefin_account_id, sfin_id) "
        "VALUES ({t2}, {b1}, {gone}, 'TX-2')");
  }
  Migrate(*db_);

  EXPECT_EQ(Text("SELECT sfin_account_id FROM simplefin_transaction_ids WHERE transaction_id = {t1}"), "ACT-9");
  EXPECT_EQ(Text("SELECT sfin_id FROM simplefin_transaction_ids WHERE transaction_id = {t1}"), "TX-1");
  // Expected to be 1 on both engines: on SQLite the identity of t2 is dropped, as there is no
  // reported account to take an sfin_id from, and on PostgreSQL it was never loaded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_transaction_ids"), 1);
  // The identity outlives the connection it came through.
  Run("DELETE FROM simplefin_connections WHERE id = {c1}");
  // The key is now plain text, so deleting the connection must not cascade to the identity as it
  // could through a reference to the reported account.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_transaction_ids"), 1);
}

// Two lines with a fill are loaded, one on an envelope of system kind 'income' and one on an
// ordinary envelope. Only the first may lose its fill; the second shows that the update is not
// applied to the whole table.
TEST_P(DataMoveTest, IncomeLinesLoseTheirFill) {
  Migrate(*db_, V(30));
  Run(kBook);
  Run(R"sql(
INSERT INTO envelopes (id, book_id, name, system_kind) VALUES ({eInc}, {b1}, 'Income', 'income');
INSERT INTO envelopes (id, book_id, name) VALUES ({eGro}, {b1}, 'Groceries');
INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, fill_value, fill_unit, start_date)
  VALUES ({bl1}, {b1}, {eInc}, 300000, 1, 'month', 2, 'week', '2024-01-01');
INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, fill_value, fill_unit, start_date)
  VALUES ({bl2}, {b1}, {eGro}, -40000, 1, 'month', 1, 'week', '2024-01-01');
)sql");
  Migrate(*db_);
  // Value and unit have to be cleared together, so the 2 and 'week' of bl1 both become NULL.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM budget_line_items WHERE id = {bl1} AND fill_value IS NULL AND fill_unit IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM budget_line_items WHERE id = {bl2} AND fill_value = 1 AND fill_unit = 'week'"),
            1);
}

// Both reported accounts say 'linked', but only sa2 names an account. The repair has to reset sa1
// and its two flags and leave sa2 as it was.
TEST_P(DataMoveTest, LinkedReportedAccountsWithoutAnAccountAreUnlinked) {
  Migrate(*db_, V(39));
  Run(kBook);
  Run(R"sql(
INSERT INTO simplefin_connections (id, book_id, access_url) VALUES ({c1}, {b1}, 'sealed');
INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name, link_status, created_from_sync, opening_balance_set)
  VALUES ({sa1}, {b1}, {c1}, 'ACT-1', 'Lost', 'linked', true, true);
INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name, link_status, account_id, created_from_sync,
                                opening_balance_set)
  VALUES ({sa2}, {b1}, {c1}, 'ACT-2', 'Kept', 'linked', {a1}, true, true);
)sql");
  // V(39) to V(40) runs a single script on either engine, 40 or 41, so the result is seen before a
  // later script moves opening_balance_set elsewhere.
  Migrate(*db_, V(40));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_accounts WHERE id = {sa1} AND link_status = 'unlinked' "
                  "AND created_from_sync = false AND opening_balance_set = false"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_accounts WHERE id = {sa2} AND link_status = 'linked' "
                  "AND created_from_sync = true"),
            1);
  // The opening mark then moves to the book account it was set for.
  Migrate(*db_);
  // Only sa2 still has the mark and an account to carry it to. A row for sa1 would make this 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_account_openings"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM simplefin_account_openings WHERE account_id = {a1} AND book_id = {b1}"), 1);
}

// Gives a payment day to one account of each kind: 5 on the checking account, 7 on the credit card
// and 9 on the loan. The checking account is the one that must lose its day.
TEST_P(DataMoveTest, PaymentDaysStayOnlyWhereMoneyIsOwed) {
  Migrate(*db_, V(47));
  Run(kBook);
  // kBook inserts this account without a payment day, so it is set here; otherwise the NULL
  // expected below would prove nothing.
  Run("UPDATE accounts SET payment_day = 5 WHERE id = {a1}");
  Run("INSERT INTO accounts (id, book_id, name, type, payment_day) VALUES ({a2}, {b1}, 'Card', 'credit_card', 7)");
  Run("INSERT INTO accounts (id, book_id, name, type, payment_day) VALUES ({a3}, {b1}, 'Car', 'loan', 9)");
  Migrate(*db_);
  EXPECT_EQ(Text("SELECT payment_day FROM accounts WHERE id = {a1}"), "<null>");
  EXPECT_EQ(Text("SELECT payment_day FROM accounts WHERE id = {a2}"), "7");
  EXPECT_EQ(Text("SELECT payment_day FROM accounts WHERE id = {a3}"), "9");
}

// The table of sources is rebuilt to admit a new value, so this checks the copied rows, the wider
// check and the foreign key in turn.
TEST_P(DataMoveTest, SourcesKeepEveryRowWhenReceiptsAreAdmitted) {
  // Gives the version just before the script on both engines: 51 on PostgreSQL, and 53 - 1 = 52 on
  // SQLite.
  Migrate(*db_, V(52) - 1);
  Run(kBook);
  Run(R"sql(
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t1}, {b1}, {a1}, '2024-03-01', 1);
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {a1}, '2024-03-02', 2);
INSERT INTO transaction_sources (transaction_id, source, created_at) VALUES ({t1}, 'ofx', '2024-03-05 08:00:00.000');
INSERT INTO transaction_sources (transaction_id, source, created_at) VALUES ({t1}, 'simplefin', '2024-03-06 08:00:00.000');
INSERT INTO transaction_sources (transaction_id, source, created_at) VALUES ({t2}, 'manual', '2024-03-07 08:00:00.000');
)sql");
  Migrate(*db_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_sources"), 3);
  // Compares the stored time as well, so a copy that stamped the rows afresh would fail although
  // the number of rows is right.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_sources WHERE transaction_id = {t1} AND source = 'simplefin' "
                  "AND created_at = '2024-03-06 08:00:00.000'"),
            1);
  // Run fails the test if the check on source still refuses 'receipt'.
  Run("INSERT INTO transaction_sources (transaction_id, source) VALUES ({t2}, 'receipt')");
  // The rebuilt table still goes with its transaction.
  Run("DELETE FROM transactions WHERE id = {t1}");
  // Three rows and the receipt make four; deleting t1 takes its 'ofx' and 'simplefin' rows and
  // leaves the two of t2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_sources"), 2);
}

// Loads signatures of two accounts and source types before the institution column is there, then
// checks that both rows come through with '' in it rather than NULL.
TEST_P(DataMoveTest, ImportSignaturesKeepEveryRowWithAnEmptyInstitution) {
  Migrate(*db_, V(44));
  Run(kBook);
  Run("INSERT INTO accounts (id, book_id, name, type) VALUES ({a2}, {b1}, 'Card', 'credit_card')");
  Run("INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
      "VALUES ({sig1}, {b1}, {a1}, 'ofx', '1234', 'x1234')");
  Run("INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
      "VALUES ({sig3}, {b1}, {a2}, 'pdf', '9876', 'x9876')");
  Migrate(*db_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_import_signatures WHERE institution = ''"), 2);
  EXPECT_EQ(Text("SELECT label FROM account_import_signatures WHERE id = {sig3}"), "x9876");
  // The same reference may now name a second account.
  Run("INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
      "VALUES ({sig2}, {b1}, {a2}, 'ofx', '1234', 'x1234')");
  // The insert above repeats the book, source type and signature of sig1 for another account.
  // Under the earlier key it would have been refused and the count would have stayed at 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM account_import_signatures"), 3);
}

// One box is of system kind 'default' and the other has a sort order of 3 and an envelope in it,
// so the name, order, kind and the reference are all seen to carry over.
TEST_P(DataMoveTest, BoxesBecomeStacksWithTheirEnvelopes) {
  Migrate(*db_, V(55));
  Run(kBook);
  Run(R"sql(
INSERT INTO boxes (id, book_id, name, sort_order, system_kind) VALUES ({x1}, {b1}, 'Default', 0, 'default');
INSERT INTO boxes (id, book_id, name, sort_order) VALUES ({x2}, {b1}, 'Bills', 3);
INSERT INTO envelopes (id, book_id, box_id, name) VALUES ({e1}, {b1}, {x2}, 'Rent');
)sql");
  Migrate(*db_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stacks WHERE id = {x2} AND name = 'Bills' AND sort_order = 3"), 1);
  EXPECT_EQ(Text("SELECT system_kind FROM stacks WHERE id = {x1}"), "default");
  // The box id is kept as the stack id, so the envelope's value is unchanged under its new column
  // name.
  EXPECT_EQ(Text("SELECT stack_id FROM envelopes WHERE id = {e1}"), Id("x2"));
  // The envelope's reference followed the table to its new name.
  Run("DELETE FROM stacks WHERE id = {x2}");
  // Deleting the stack has to clear stack_id and keep the envelope. This shows that the foreign
  // key is attached to the renamed table and still acts.
  EXPECT_EQ(Text("SELECT stack_id FROM envelopes WHERE id = {e1}"), "<null>");
}

// A transfer group needs at least two legs. g1 has t1 and t2 and stays whole, while g2 has only
// t3, which has to be taken out of it.
TEST_P(DataMoveTest, LegsLeftAloneLeaveTheirTransferGroup) {
  Migrate(*db_, V(61) - 1);
  Run(kBook);
  // t1 and t2 are a transfer; t3's partner was deleted; t4 is no leg.
  Run(R"sql(
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, transfer_group_id) VALUES ({t1}, {b1}, {a1}, '2024-03-01', -5, {g1});
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, transfer_group_id) VALUES ({t2}, {b1}, {a1}, '2024-03-01', 5, {g1});
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, transfer_group_id) VALUES ({t3}, {b1}, {a1}, '2024-03-02', 7, {g2});
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t4}, {b1}, {a1}, '2024-03-03', 9);
)sql");
  Migrate(*db_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions WHERE transfer_group_id = {g1}"), 2);
  // Together with the count before it, this shows that both remaining references belong to g1: t3
  // has lost its group and t4 was not given one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions WHERE transfer_group_id IS NOT NULL"), 2);
}

// Each test above runs twice, once per engine, with the engine's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, DataMoveTest, ::testing::Values(EngineKind::Postgres, EngineKind::SQLite),
                         EngineParamName);

// PostgreSQL-only steps: the numbering of line items, and the scripts that
// find constraint names in the catalogue.
class PostgresDataMoveTest : public EngineTest {};

// Line items are loaded out of order of creation and in two books, to show that numbering follows
// created_at and starts again for each book. Versions are plain numbers here, as V changes nothing
// on PostgreSQL.
TEST_P(PostgresDataMoveTest, LineItemsAreNumberedPerBookInOrderOfCreation) {
  Migrate(*db_, 25);
  Run(R"sql(
INSERT INTO households (id, name) VALUES ({bk1}, 'One'), ({bk2}, 'Two');
INSERT INTO envelopes (id, household_id, name) VALUES ({e1}, {bk1}, 'A'), ({e2}, {bk2}, 'B');
INSERT INTO budget_line_items (id, household_id, envelope_id, amount_cents, period_value, period_unit, start_date, created_at) VALUES
  ({l1}, {bk1}, {e1}, 1, 1, 'month', '2024-01-01', '2024-01-03'),
  ({l2}, {bk1}, {e1}, 1, 1, 'month', '2024-01-01', '2024-01-01'),
  ({l3}, {bk1}, {e1}, 1, 1, 'month', '2024-01-01', '2024-01-02'),
  ({l4}, {bk2}, {e2}, 1, 1, 'month', '2024-01-01', '2024-01-05');
)sql");
  Migrate(*db_, 26);
  // Ids sort like their names, so the list reads l1 to l4. In bk1 the days are 3, 1 and 2, which
  // gives 2, 0, 1; l4 is alone in bk2 and gets 0.
  EXPECT_EQ(Text("SELECT string_agg(sort_order::text, ',' ORDER BY id) FROM budget_line_items"), "2,0,1,0");
}

// Gives the unique key the name it has in a database where the column was still household_id when
// the key was made. "signatur" is cut short because PostgreSQL limits identifiers to 63 bytes. A
// script that dropped the key by its newer name would miss it.
TEST_P(PostgresDataMoveTest, SignatureKeyIsFoundUnderItsOlderName) {
  Migrate(*db_, 44);
  Run("ALTER TABLE account_import_signatures RENAME CONSTRAINT "
      "account_import_signatures_book_id_source_type_signature_key "
      "TO account_import_signatures_household_id_source_type_signatur_key");
  Migrate(*db_);
  // One unique key must remain. Two would mean that the old one was left beside its replacement,
  // none that it was dropped without one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_constraint WHERE conrelid = 'account_import_signatures'::regclass "
                  "AND contype = 'u'"),
            1);
}

// Renames two constraints beforehand to names the script cannot expect. It has to pass over them
// without an error and still rename the others from boxes to stacks.
TEST_P(PostgresDataMoveTest, StackRenameTakesOnlyTheConstraintsItFinds) {
  Migrate(*db_, 55);
  Run("ALTER TABLE boxes RENAME CONSTRAINT boxes_system_kind_check TO box_kind_allowed");
  Run("ALTER TABLE envelopes RENAME CONSTRAINT envelopes_box_id_fkey TO envelope_in_box");
  Migrate(*db_);
  // The list is sorted by name so that the text is stable. The check keeps its odd name, and the
  // rest carry the stacks prefix.
  EXPECT_EQ(Text("SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint "
                 "WHERE conrelid = 'stacks'::regclass"),
            "box_kind_allowed,stacks_book_id_fkey,stacks_last_modified_by_fkey,stacks_pkey");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_constraint WHERE conname = 'envelope_in_box'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresDataMoveTest, ::testing::Values(EngineKind::Postgres), EngineParamName);

// SQLite-only: the clean-up of rows that cascades never removed, and the
// table rebuilds done with foreign keys off.
class SQLiteDataMoveTest : public DataMoveTest {};

// Each broken row tests one of two outcomes. A row whose owner is missing is removed, as t2, se3
// and a2 are; a row whose missing reference is optional stays with NULL there, as e2, al3 and se2
// do.
TEST_P(SQLiteDataMoveTest, OrphanCleanupRemovesOrphansOnceAndLeavesTheRest) {
  Migrate(*db_, 32);
  Run(kBook);
  Run(R"sql(
INSERT INTO boxes (id, book_id, name) VALUES ({x1}, {b1}, 'Default');
INSERT INTO envelopes (id, book_id, box_id, name) VALUES ({e1}, {b1}, {x1}, 'Groceries');
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t1}, {b1}, {a1}, '2024-03-01', 5);
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES ({al1}, {t1}, {e1}, 5);
INSERT INTO sessions (id, user_id, token_hash, expires_at, active_book_id) VALUES ({se1}, {u1}, 'h1', '2030-01-01', {b1});
)sql");
  LoadUnchecked(R"sql(
INSERT INTO envelopes (id, book_id, box_id, name) VALUES ({e2}, {b1}, {gone}, 'Boxless');
INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {gone}, '2024-03-01', 7);
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES ({al2}, {t2}, {e1}, 7);
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents) VALUES ({al3}, {t1}, {gone}, 0);
INSERT INTO sessions (id, user_id, token_hash, expires_at, active_book_id) VALUES ({se2}, {u1}, 'h2', '2030-01-01', {gone});
INSERT INTO sessions (id, user_id, token_hash, expires_at) VALUES ({se3}, {gone}, 'h3', '2030-01-01');
INSERT INTO accounts (id, book_id, name, type, last_modified_by) VALUES ({a2}, {gone}, 'Lost', 'cash', {u1});
)sql");
  // Runs the clean-up script alone, so the tables still have their names of that version, such as
  // box_id on envelopes.
  Migrate(*db_, 33);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions"), 1);
  // al1 and al3 remain. al2 named a valid envelope but belonged to t2, so it has to go along with
  // that transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_envelope_allocations"), 2);
  EXPECT_EQ(Text("SELECT envelope_id FROM transaction_envelope_allocations WHERE id = {al3}"), "<null>");
  EXPECT_EQ(Text("SELECT box_id FROM envelopes WHERE id = {e2}"), "<null>");
  EXPECT_EQ(Text("SELECT box_id FROM envelopes WHERE id = {e1}"), Id("x1"));
  EXPECT_EQ(Text("SELECT active_book_id FROM sessions WHERE id = {se2}"), "<null>");
  EXPECT_EQ(Text("SELECT active_book_id FROM sessions WHERE id = {se1}"), Id("b1"));
  // se1 and se2 remain; se3 had no user. Likewise only a1 is left of the accounts, as a2 was in a
  // book that does not exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 1);
  ExpectForeignKeysHold();

  // A second run finds nothing more to change.
  const std::string before = db_->Query(
                                    "SELECT group_concat(id) FROM (SELECT id FROM transactions UNION ALL "
                                    "SELECT id FROM transaction_envelope_allocations UNION ALL "
                                    "SELECT id || coalesce(box_id, '-') FROM envelopes ORDER BY 1)")[0][0]
                                 .value_or("");
  // The database already stands at version 33, so the script's statements are replayed directly.
  // Run also passes them through Sub, which would take any braces in the script for fixture names.
  for (const auto& script : LoadScripts(migrations_sqlite::FS())) {
    if (script.version != 33) continue;
    for (const auto& st : script.statements) Run(st);
  }
  // Each envelope's id is joined to its box_id, or to '-' for NULL, so the comparison notices a
  // changed reference as well as a lost row.
  EXPECT_EQ(db_->Query("SELECT group_concat(id) FROM (SELECT id FROM transactions UNION ALL "
                       "SELECT id FROM transaction_envelope_allocations UNION ALL "
                       "SELECT id || coalesce(box_id, '-') FROM envelopes ORDER BY 1)")[0][0]
                .value_or(""),
            before);
}

// SQLite deletes a table's rows before dropping it when foreign keys are on, and that would set
// off the cascades of users. The child rows loaded here would vanish if the rebuild ran with
// enforcement on.
TEST_P(SQLiteDataMoveTest, RebuildingUsersKeepsTheirChildRows) {
  Migrate(*db_, 44);
  Run(kBook);
  Run(R"sql(
INSERT INTO sessions (id, user_id, token_hash, expires_at) VALUES ({se1}, {u1}, 'h1', '2030-01-01');
INSERT INTO oidc_identities (id, user_id, provider, subject) VALUES ({oi1}, {u1}, 'idp', 'sub-1');
INSERT INTO user_second_factors (id, user_id, kind) VALUES ({f1}, {u1}, 'email');
INSERT INTO signin_attempts (id, household_id, user_id, email_given, outcome) VALUES ({sg1}, {h1}, {u1}, 'ann@example.com', 'oidc_ok');
UPDATE users SET must_change_password = 1, enrol_factor_prompt = 1 WHERE id = {u1};
)sql");
  Migrate(*db_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oidc_identities"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_second_factors"), 1);
  EXPECT_EQ(Text("SELECT outcome FROM signin_attempts WHERE id = {sg1}"), "oidc_ok");
  // Neither flag is left at what the fixture's first insert gave it, so this shows that the
  // rebuild copies both columns. disabled_at has to be NULL for a user who was active before.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE must_change_password = 1 AND enrol_factor_prompt = 1 "
                  "AND disabled_at IS NULL"),
            1);
  // Child rows that survived must also still find their user under the same id.
  ExpectForeignKeysHold();
  // The cascades still work on the rebuilt table.
  Run("DELETE FROM users WHERE id = {u1}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  // Sessions go with the user, but a sign-in attempt only has its reference cleared.
  EXPECT_EQ(Text("SELECT user_id FROM signin_attempts WHERE id = {sg1}"), "<null>");
}

// GoogleTest ties tests to the class they name, so inheriting from DataMoveTest brings in its
// helpers without running its tests again.
INSTANTIATE_TEST_SUITE_P(Engines, SQLiteDataMoveTest, ::testing::Values(EngineKind::SQLite), EngineParamName);

}  // namespace
}  // namespace zorv::db::schematest
