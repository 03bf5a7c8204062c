// Keys, checks and delete rules of the final schema, on both engines.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "db/schematest/fixture.hpp"

namespace zorv::db::schematest {
namespace {

// Two books of one household with the rows most cases build on.
constexpr std::string_view kBase = R"sql(
INSERT INTO households (id, name) VALUES ({h1}, 'Home');
INSERT INTO users (id, household_id, email, role) VALUES ({u1}, {h1}, 'ann@example.com', 'admin');
INSERT INTO users (id, household_id, email) VALUES ({u2}, {h1}, 'bob@example.com');
INSERT INTO books (id, household_id, name) VALUES ({b1}, {h1}, 'Main');
INSERT INTO books (id, household_id, name) VALUES ({b2}, {h1}, 'Side');
INSERT INTO stacks (id, book_id, name, system_kind) VALUES ({s1}, {b1}, 'Default', 'default');
INSERT INTO stacks (id, book_id, name) VALUES ({s2}, {b1}, 'Bills');
INSERT INTO envelopes (id, book_id, stack_id, name, system_kind) VALUES ({eInc}, {b1}, {s1}, 'Income', 'income');
INSERT INTO envelopes (id, book_id, stack_id, name, system_kind) VALUES ({eExp}, {b1}, {s1}, 'Expense', 'expense');
INSERT INTO envelopes (id, book_id, stack_id, name) VALUES ({eGro}, {b1}, {s2}, 'Groceries');
INSERT INTO accounts (id, book_id, name, type, last_modified_by) VALUES ({a1}, {b1}, 'Checking', 'checking', {u2});
INSERT INTO accounts (id, book_id, name, type) VALUES ({a2}, {b1}, 'Card', 'credit_card');
INSERT INTO transactions (id, book_id, account_id, date, amount_cents, external_id)
  VALUES ({t1}, {b1}, {a1}, '2024-03-01', -1250, 'FIT-1');
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
  VALUES ({x1}, {t1}, {eGro}, -1250);
INSERT INTO sessions (id, user_id, token_hash, expires_at, active_book_id)
  VALUES ({se1}, {u2}, 'hash-1', '2030-01-01 00:00:00.000', {b1});
INSERT INTO simplefin_connections (id, book_id, access_url) VALUES ({c1}, {b1}, 'sealed');
INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name, link_status, account_id)
  VALUES ({sa1}, {b1}, {c1}, 'ACT-1', 'Checking', 'linked', {a1});
INSERT INTO simplefin_sync_runs (id, book_id, connection_id) VALUES ({r1}, {b1}, {c1});
INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date)
  VALUES ({n1}, {h1}, {b1}, {a1}, 'statement_reminder', '2024-04-01');
INSERT INTO pdf_import_profiles (id, book_id, name, patterns) VALUES ({pp1}, {b1}, 'Bank PDF', '[]');
INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label, pdf_profile_id)
  VALUES ({sig1}, {b1}, {a1}, 'pdf', '1234', 'x1234', {pp1});
INSERT INTO receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, created_by)
  VALUES ({rc1}, {b1}, {t1}, {cl1}, 'Shop', '2024-03-01', 1250, {u1});
)sql";

// Runs each test on an engine given as parameter, on a database that already holds the base rows.
// Names in braces such as {h1} stand for ids: Sub replaces them in a text, and the same name gives
// the same id in a later text, so a statement can refer to rows written by an earlier one. Run,
// Count and Text take the text with the braces still in it; calls made directly on db_ need Sub
// around it.
class ConstraintTest : public EngineTest {
 protected:
  // googletest calls this before each test on a new fixture object, so the tests build on the base
  // rows and not on each other.
  void SetUp() override {
    Open(true);
    // A skip or a fatal failure inside Open returns only from Open, and control comes back here.
    // Without this test the base rows would be sent to a database that may not have been opened.
    // googletest then leaves out the test body by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The order of the inserts follows the references, with a household before its users and a
    // book before its accounts. Later tests count these rows, so an added user, book, session or
    // notification changes the numbers they expect.
    Run(kBase);
  }
};

// What a case expects of its statement: to be accepted, or refused by a
// unique key, a check or a NOT NULL column. Naming the reason keeps a case
// from passing on an unrelated error, such as a misspelt column.
enum class Outcome { Accepted, Unique, Check, NotNull };

// One row of the table below. A refused statement should break a single rule and be valid
// otherwise, because the check looks at the kind of constraint and not at its name. The taken
// e-mail is therefore inserted with the fresh id {u3}: with {u1} the primary key would clash as
// well, and the case would pass without the e-mail key.
struct Case {
  // Put at the front of the failure messages, as it is the only thing that tells which case of the
  // loop went wrong.
  std::string_view name;
  // Where a rule has a limit, cases stand on both sides of it: statement days 0 and 32 are refused
  // and 31 is accepted, a transfer of 0 or -5 is refused and one of 5 is accepted.
  std::string_view sql;
  // The case 'envelope name differing only in case' wants Unique, while the same name in book {b2}
  // wants Accepted; together they show that the key covers the book and the name.
  Outcome want;
  // Rows the statement meets; they must be accepted.
  std::string_view setup = {};
};

// Each statement on its own, against the base rows: refused by a key or
// check, or accepted.
const Case kCases[] = {
    {"email taken anywhere", "INSERT INTO users (id, household_id, email) VALUES ({u3}, {h1}, 'ann@example.com')",
     Outcome::Unique},
    {"email differing only in case",
     "INSERT INTO users (id, household_id, email) VALUES ({u3}, {h1}, 'Ann@example.com')", Outcome::Accepted},
    {"session token hash taken",
     "INSERT INTO sessions (id, user_id, token_hash, expires_at) VALUES ({se2}, {u1}, 'hash-1', '2030-01-01')",
     Outcome::Unique},
    {"second factor of a kind twice",
     "INSERT INTO user_second_factors (id, user_id, kind) VALUES ({f2}, {u1}, 'email')", Outcome::Unique,
     "INSERT INTO user_second_factors (id, user_id, kind) VALUES ({f1}, {u1}, 'email')"},
    {"second factor kind outside the list",
     "INSERT INTO user_second_factors (id, user_id, kind) VALUES ({f1}, {u1}, 'sms')", Outcome::Check},
    {"sign-in outcome outside the list",
     "INSERT INTO signin_attempts (id, email_given, outcome) VALUES ({sg1}, 'x@example.com', 'locked')",
     Outcome::Check},
    {"sign-in attempt on an unknown address",
     "INSERT INTO signin_attempts (id, email_given, outcome) VALUES ({sg1}, 'x@example.com', 'unknown_account')",
     Outcome::Accepted},
    {"user status outside the list",
     "INSERT INTO users (id, household_id, email, status) VALUES ({u3}, {h1}, 'cy@example.com', 'banned')",
     Outcome::Check},
    {"user role outside the list",
     "INSERT INTO users (id, household_id, email, role) VALUES ({u3}, {h1}, 'cy@example.com', 'owner')",
     Outcome::Check},
    {"envelope name differing only in case",
     "INSERT INTO envelopes (id, book_id, name) VALUES ({e9}, {b1}, 'groceries')", Outcome::Unique},
    {"envelope name of another book", "INSERT INTO envelopes (id, book_id, name) VALUES ({e9}, {b2}, 'groceries')",
     Outcome::Accepted},
    {"stack name differing only in case", "INSERT INTO stacks (id, book_id, name) VALUES ({s9}, {b1}, 'BILLS')",
     Outcome::Unique},
    {"second system stack",
     "INSERT INTO stacks (id, book_id, name, system_kind) VALUES ({s9}, {b1}, 'Other', 'default')", Outcome::Unique},
    {"stack system kind outside the list",
     "INSERT INTO stacks (id, book_id, name, system_kind) VALUES ({s9}, {b2}, 'Other', 'savings')", Outcome::Check},
    {"second Income envelope",
     "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES ({e9}, {b1}, 'Salary', 'income')", Outcome::Unique},
    {"system kind outside the list",
     "INSERT INTO envelopes (id, book_id, name, system_kind) VALUES ({e9}, {b2}, 'Savings', 'savings')",
     Outcome::Check},
    {"envelopes without a system kind", "INSERT INTO envelopes (id, book_id, name) VALUES ({e10}, {b1}, 'Fun')",
     Outcome::Accepted, "INSERT INTO envelopes (id, book_id, name) VALUES ({e9}, {b1}, 'Rent')"},
    {"institution names differing in case",
     "INSERT INTO institutions (id, book_id, name) VALUES ({i2}, {b1}, 'ACME BANK')", Outcome::Accepted,
     "INSERT INTO institutions (id, book_id, name) VALUES ({i1}, {b1}, 'Acme Bank')"},
    {"institution name twice", "INSERT INTO institutions (id, book_id, name) VALUES ({i2}, {b1}, 'Acme Bank')",
     Outcome::Unique, "INSERT INTO institutions (id, book_id, name) VALUES ({i1}, {b1}, 'Acme Bank')"},
    {"transfer of zero",
     "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
     "VALUES ({tr1}, {b1}, {eInc}, {eGro}, 0, '2024-03-01')",
     Outcome::Check},
    {"transfer of a negative amount",
     "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
     "VALUES ({tr1}, {b1}, {eInc}, {eGro}, -5, '2024-03-01')",
     Outcome::Check},
    {"transfer to the same envelope",
     "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
     "VALUES ({tr1}, {b1}, {eGro}, {eGro}, 5, '2024-03-01')",
     Outcome::Check},
    {"transfer between two envelopes",
     "INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
     "VALUES ({tr1}, {b1}, {eInc}, {eGro}, 5, '2024-03-01')",
     Outcome::Accepted},
    {"budget amount of zero",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, start_date) "
     "VALUES ({bl1}, {b1}, {eGro}, 0, 1, 'month', '2024-01-01')",
     Outcome::Check},
    {"budget period of zero",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, start_date) "
     "VALUES ({bl1}, {b1}, {eGro}, -500, 0, 'month', '2024-01-01')",
     Outcome::Check},
    {"budget fill of zero",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, fill_value, "
     "fill_unit, start_date) VALUES ({bl1}, {b1}, {eGro}, -500, 1, 'month', 0, 'week', '2024-01-01')",
     Outcome::Check},
    {"budget period unit outside the list",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, start_date) "
     "VALUES ({bl1}, {b1}, {eGro}, -500, 2, 'fortnight', '2024-01-01')",
     Outcome::Check},
    {"budget fill unit outside the list",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, fill_value, "
     "fill_unit, start_date) VALUES ({bl1}, {b1}, {eGro}, -500, 1, 'month', 1, 'fortnight', '2024-01-01')",
     Outcome::Check},
    {"budget ending before it starts",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, start_date, "
     "end_date) VALUES ({bl1}, {b1}, {eGro}, -500, 1, 'month', '2024-01-01', '2023-12-31')",
     Outcome::Check},
    {"negative budget line with a fill",
     "INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, fill_value, "
     "fill_unit, start_date, end_date) VALUES ({bl1}, {b1}, {eGro}, -500, 1, 'month', 1, 'week', '2024-01-01', "
     "'2024-01-01')",
     Outcome::Accepted},
    {"statement day 0", "UPDATE accounts SET statement_day = 0 WHERE id = {a1}", Outcome::Check},
    {"statement day 32", "UPDATE accounts SET statement_day = 32 WHERE id = {a1}", Outcome::Check},
    {"payment day 32", "UPDATE accounts SET payment_day = 32 WHERE id = {a2}", Outcome::Check},
    {"statement and payment day 31", "UPDATE accounts SET statement_day = 31, payment_day = 31 WHERE id = {a2}",
     Outcome::Accepted},
    {"account type outside the list",
     "INSERT INTO accounts (id, book_id, name, type) VALUES ({a9}, {b1}, 'Jar', 'piggy_bank')", Outcome::Check},
    {"transaction status outside the list", "UPDATE transactions SET status = 'void' WHERE id = {t1}", Outcome::Check},
    {"file row recorded twice in one account",
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents, external_id) "
     "VALUES ({t2}, {b1}, {a1}, '2024-03-02', 100, 'FIT-1')",
     Outcome::Unique},
    {"file row identifier in another account",
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents, external_id) "
     "VALUES ({t2}, {b1}, {a2}, '2024-03-02', 100, 'FIT-1')",
     Outcome::Accepted},
    {"manual transactions without identifiers",
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t3}, {b1}, {a1}, '2024-03-02', "
     "1)",
     Outcome::Accepted,
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {a1}, '2024-03-02', "
     "1)"},
    {"transaction source outside the list",
     "INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'qfx')", Outcome::Check},
    {"transaction source twice", "INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'ofx')",
     Outcome::Unique, "INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'ofx')"},
    {"import batch source outside the list",
     "INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by) "
     "VALUES ({ib1}, {b1}, {a1}, 'ofx', 'a.ofx', {u1})",
     Outcome::Check},
    {"import batch status outside the list",
     "INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by, status) "
     "VALUES ({ib1}, {b1}, {a1}, 'qfx', 'a.qfx', {u1}, 'done')",
     Outcome::Check},
    {"staged row match status outside the list",
     "INSERT INTO import_staged_transactions (id, import_batch_id, raw_date, raw_amount_cents, external_id, "
     "match_status) VALUES ({is1}, {ib1}, '2024-03-01', 5, 'X', 'maybe')",
     Outcome::Check,
     "INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by) "
     "VALUES ({ib1}, {b1}, {a1}, 'qfx', 'a.qfx', {u1})"},
    {"CSV sign convention outside the list",
     "INSERT INTO csv_import_profiles (id, book_id, name, column_mapping, amount_sign_convention) "
     "VALUES ({cp1}, {b1}, 'Bank CSV', '[]', 'inverted')",
     Outcome::Check},
    {"PDF sign convention outside the list",
     "INSERT INTO pdf_import_profiles (id, book_id, name, patterns, sign_convention) "
     "VALUES ({pp2}, {b1}, 'Other PDF', '[]', 'unsigned')",
     Outcome::Check},
    {"import signature source outside the list",
     "INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
     "VALUES ({sig2}, {b1}, {a2}, 'qfx', '1234', 'x')",
     Outcome::Check},
    {"one reference for two accounts",
     "INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
     "VALUES ({sig2}, {b1}, {a2}, 'pdf', '1234', 'x1234')",
     Outcome::Accepted},
    {"one reference twice for one account",
     "INSERT INTO account_import_signatures (id, book_id, account_id, source_type, signature, label) "
     "VALUES ({sig2}, {b1}, {a1}, 'pdf', '1234', 'again')",
     Outcome::Unique},
    {"one reference for one account at two institutions",
     "INSERT INTO account_import_signatures (id, book_id, account_id, source_type, institution, signature, label) "
     "VALUES ({sig2}, {b1}, {a1}, 'pdf', 'Acme Bank', '1234', 'x1234')",
     Outcome::Accepted},
    {"reconciliation source outside the list",
     "INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_ending_balance_cents, "
     "starting_balance_cents, created_by, source) VALUES ({rn1}, {b1}, {a1}, '2024-03-31', 0, 0, {u1}, 'auto')",
     Outcome::Check},
    {"second connection for a book",
     "INSERT INTO simplefin_connections (id, book_id, access_url) VALUES ({c2}, {b1}, 'other')", Outcome::Unique},
    {"connection status outside the list", "UPDATE simplefin_connections SET status = 'broken' WHERE id = {c1}",
     Outcome::Check},
    {"two reported accounts linked to one account",
     "INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name, account_id) "
     "VALUES ({sa2}, {b1}, {c1}, 'ACT-2', 'Other', {a1})",
     Outcome::Unique},
    {"unlinked reported accounts",
     "INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name) VALUES ({sa3}, {b1}, {c1}, 'A3', 'y')",
     Outcome::Accepted,
     "INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, name) VALUES ({sa2}, {b1}, {c1}, 'A2', "
     "'x')"},
    {"reported account link status outside the list",
     "UPDATE simplefin_accounts SET link_status = 'paused' WHERE id = {sa1}", Outcome::Check},
    {"sync run outcome outside the list", "UPDATE simplefin_sync_runs SET outcome = 'done' WHERE id = {r1}",
     Outcome::Check},
    {"bank transaction recorded twice in a book",
     "INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id) "
     "VALUES ({t2}, {b1}, 'ACT-1', 'TX-1')",
     Outcome::Unique,
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {a1}, '2024-03-02', "
     "1);"
     "INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id) "
     "VALUES ({t1}, {b1}, 'ACT-1', 'TX-1')"},
    {"review item without a second transaction twice",
     "INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id) "
     "VALUES ({ri2}, {b1}, {r1}, 'duplicate', {t1})",
     Outcome::Unique,
     "INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id) "
     "VALUES ({ri1}, {b1}, {r1}, 'duplicate', {t1})"},
    {"review kind outside the list",
     "INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id) "
     "VALUES ({ri1}, {b1}, {r1}, 'split', {t1})",
     Outcome::Check},
    {"review decision outside the list",
     "INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id, decision) "
     "VALUES ({ri1}, {b1}, {r1}, 'duplicate', {t1}, 'maybe')",
     Outcome::Check},
    {"receipt upload repeated with one client id",
     "INSERT INTO receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, created_by) "
     "VALUES ({rc2}, {b1}, {t2}, {cl1}, 'Shop', '2024-03-02', 1, {u1})",
     Outcome::Unique,
     "INSERT INTO transactions (id, book_id, account_id, date, amount_cents) VALUES ({t2}, {b1}, {a1}, '2024-03-02', "
     "1)"},
    {"second receipt for one transaction",
     "INSERT INTO receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, created_by) "
     "VALUES ({rc2}, {b1}, {t1}, {cl2}, 'Shop', '2024-03-01', 1, {u1})",
     Outcome::Unique},
    {"receipt line confidence outside the list",
     "INSERT INTO receipt_line_items (id, book_id, receipt_id, position, description, price_cents, confidence) "
     "VALUES ({rl1}, {b1}, {rc1}, 1, 'Milk', 250, 'guess')",
     Outcome::Check},
    {"reminder produced twice",
     "INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date) "
     "VALUES ({n2}, {h1}, {b1}, {a1}, 'statement_reminder', '2024-04-01')",
     Outcome::Unique},
    {"dismissal twice", "INSERT INTO notification_dismissals (notification_id, user_id) VALUES ({n1}, {u1})",
     Outcome::Unique, "INSERT INTO notification_dismissals (notification_id, user_id) VALUES ({n1}, {u1})"},
    {"e-mail attempt twice",
     "INSERT INTO notification_email_attempts (notification_id, user_id, succeeded) VALUES ({n1}, {u1}, true)",
     Outcome::Unique,
     "INSERT INTO notification_email_attempts (notification_id, user_id, succeeded) VALUES ({n1}, {u1}, false)"},
    {"install settings row 2",
     "INSERT INTO install_settings (id, install_id) VALUES (2, '00000000-0000-4000-8000-000000000001')",
     Outcome::Check},
    {"install settings row 1",
     "INSERT INTO install_settings (id, install_id) VALUES (1, '00000000-0000-4000-8000-000000000001')",
     Outcome::Accepted},
    {"phone paired twice",
     "INSERT INTO phone_pairings (id, session_id, device_id, name, created_at) "
     "VALUES ({ph2}, {se2}, {dev1}, 'Phone', '2024-03-01 11:00:00.000')",
     Outcome::Unique,
     "INSERT INTO sessions (id, user_id, token_hash, expires_at) VALUES ({se2}, {u1}, 'hash-2', '2030-01-01');"
     "INSERT INTO phone_pairings (id, session_id, device_id, name, created_at) "
     "VALUES ({ph1}, {se1}, {dev1}, 'Phone', '2024-03-01 10:00:00.000')"},
    {"row without an identifier", "INSERT INTO households (id, name) VALUES (NULL, 'Nobody')", Outcome::NotNull},
};

// Whether the engine's message names the kind of constraint a case expects.
bool RefusedFor(Outcome want, std::string message) {
  // The engines write the same words in different case, so the copy of the message is folded
  // first. The cast to unsigned char is needed because std::tolower is undefined for negative
  // values, which a plain char can have for bytes outside ASCII, such as those of a quoted name.
  for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when an outcome is added.
  switch (want) {
    case Outcome::Unique:
      // Matches 'UNIQUE constraint failed: users.email' from SQLite and 'duplicate key value
      // violates unique constraint' from PostgreSQL. A repeated primary key reads the same way on
      // both.
      return message.find("unique") != std::string::npos;
    case Outcome::Check:
      // The longer phrase is used because the word check alone could turn up in a message for
      // another reason, for instance inside a name.
      return message.find("check constraint") != std::string::npos;
    case Outcome::NotNull:
      // SQLite writes 'NOT NULL constraint failed' and PostgreSQL 'violates not-null constraint',
      // so the two spellings are searched separately.
      return message.find("not null") != std::string::npos || message.find("not-null") != std::string::npos;
    case Outcome::Accepted:
      // Not a refusal, so there is no text to look for. The caller deals with accepted cases
      // before it asks.
      break;
  }
  // Reached for Accepted; the other outcomes have returned by now.
  return false;
}

// Sends each case through the same steps: begin, optional setup, the statement itself, rollback,
// and only then the verdict. For 'email taken anywhere' there is no setup, the insert is refused,
// the message contains 'unique' after folding, and the case passes.
TEST_P(ConstraintTest, KeysAndChecksRefuseWhatTheyMust) {
  // The loop uses EXPECT and not ASSERT throughout, so a failing case is reported and the ones
  // after it still run.
  for (const auto& c : kCases) {
    // Each case runs in a transaction that is rolled back, so they do not meet.
    Run("BEGIN");
    // Most cases need only the base rows and leave this empty. The others first write the row
    // their statement is meant to meet, such as the first of two equal institution names.
    if (!c.setup.empty()) {
      // TryExec returns the engine's message when it refuses and no value when it accepts, so an
      // empty optional means success.
      auto setup_err = db_->TryExec(Sub(c.setup));
      // Reported apart from the case itself. On PostgreSQL a failed setup also aborts the
      // transaction, so the statement below would be refused with a message that says nothing
      // about its own constraint.
      EXPECT_FALSE(setup_err.has_value()) << c.name << " (setup): " << setup_err.value_or("");
    }
    // The message is kept in a variable because the rollback comes before it is judged.
    auto err = db_->TryExec(Sub(c.sql));
    // Needed after a refusal as well. PostgreSQL takes no further statements in a failed
    // transaction until it ends, and SQLite keeps the transaction open after a constraint error,
    // so the next BEGIN would fail.
    Run("ROLLBACK");
    if (c.want == Outcome::Accepted) {
      // value_or is used because the message is also built from an empty optional here; reading it
      // with * would be undefined in that case.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err.value_or("");
    } else if (!err.has_value()) {
      // A separate branch for a constraint that did not act, since there is no message to compare.
      ADD_FAILURE() << c.name << " was accepted";
    } else {
      // The value is known to be present here, so * is allowed. A misspelt column lands in this
      // branch: it is refused, but with a text that names no constraint.
      EXPECT_TRUE(RefusedFor(c.want, *err)) << c.name << " was refused for another reason: " << *err;
    }
  }
}

// Checks inserts that may meet an existing row and must then leave it as it was, for three kinds
// of key: a pair of columns, a partial index and a fixed id.
TEST_P(ConstraintTest, InsertsThatIgnoreConflictsKeepOneRow) {
  // The base rows hold no source for {t1}, so this insert writes the row that the next one meets.
  Run("INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'ofx') "
      "ON CONFLICT (transaction_id, source) DO NOTHING");
  // Run is used and not TryExec, because a conflict that the clause covers is no error.
  Run("INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'ofx') "
      "ON CONFLICT (transaction_id, source) DO NOTHING");
  // One row shows both halves: the first insert wrote it and the second added nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_sources WHERE transaction_id = {t1}"), 1);

  // The name is new on purpose. The clause covers only the key on book and system kind, so a
  // second 'Income' would break the name key too and be refused. The WHERE part repeats the
  // condition of a partial index, which both engines need to match the clause to that index.
  Run("INSERT INTO envelopes (id, book_id, stack_id, name, system_kind) VALUES ({e9}, {b1}, {s1}, 'Income 2', "
      "'income') "
      "ON CONFLICT (book_id, system_kind) WHERE system_kind IS NOT NULL DO NOTHING");
  // The base row {eInc} is the one counted; {e9} must not have been written beside it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM envelopes WHERE book_id = {b1} AND system_kind = 'income'"), 1);
  // The count alone would also hold if the new row had replaced the old one, so the name is
  // compared as well.
  EXPECT_EQ(Text("SELECT name FROM envelopes WHERE book_id = {b1} AND system_kind = 'income'"), "Income");

  // Ensuring the settings row a second time keeps the first install id.
  Run("INSERT INTO install_settings (id, install_id) VALUES (1, {ins1}) ON CONFLICT (id) DO NOTHING");
  // Uses another install id than the first insert, as equal ids could not show which of the two
  // was kept.
  Run("INSERT INTO install_settings (id, install_id) VALUES (1, {ins2}) ON CONFLICT (id) DO NOTHING");
  // Id gives the same id that Sub put in place of {ins1}, so the stored text can be compared with
  // it. The query needs no WHERE because the table has a single row.
  EXPECT_EQ(Text("SELECT install_id FROM install_settings"), Id("ins1"));

  // A conflict clause that names its key still refuses a row breaking a check.
  EXPECT_TRUE(db_->TryExec(Sub("INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'qfx') "
                               "ON CONFLICT (transaction_id, source) DO NOTHING"))
                  .has_value());
}

// Deletes one of the household's two books and checks both sides: what belonged to it is gone, and
// what stands beside it stays.
TEST_P(ConstraintTest, DeletingABookRemovesItsContentOnly) {
  // Sends a single delete and relies on the schema for the rest; no dependent row is removed by
  // hand.
  Run("DELETE FROM books WHERE id = {b1}");
  // The base rows put at least one row of {b1} into each of these tables and none of {b2}, so a
  // count of 0 over the whole table proves a removal. A table added here needs a base row as well,
  // or its check would hold before the delete.
  for (std::string_view table :
       {"accounts", "envelopes", "stacks", "transactions", "simplefin_connections", "simplefin_accounts",
        "notifications", "receipts", "pdf_import_profiles", "account_import_signatures"}) {
    // The name is turned into a std::string because a literal and a string_view cannot be joined
    // with +.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // Checked apart because the split is inserted without a book of its own. It goes in two steps:
  // the book takes the transaction {t1}, and the transaction takes its split {x1}.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_envelope_allocations"), 0);
  // Users belong to the household and not to the book, so both remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM households"), 1);
  // The one that is left is {b2}.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM books"), 1);
  // The session had {b1} as its active book. The reference is cleared and the row stays, so
  // deleting a book does not end the session; Text shows an SQL null as '<null>'.
  EXPECT_EQ(Text("SELECT active_book_id FROM sessions WHERE id = {se1}"), "<null>");
}

// Uses {u2}, who created nothing that holds a user back. References that only say who acted are
// cleared, while rows that belong to the user are removed.
TEST_P(ConstraintTest, DeletingAUserClearsWhoActedAndRemovesWhatIsTheirs) {
  // Written for {u2}, so that the attempt has a user to lose. The typed address is a column of its
  // own.
  Run("INSERT INTO signin_attempts (id, household_id, user_id, email_given, outcome) "
      "VALUES ({sg1}, {h1}, {u2}, 'bob@example.com', 'password_ok')");
  // Hangs on {se1}, the session of {u2}, and names no user itself.
  Run("INSERT INTO phone_pairings (id, session_id, device_id, name, created_at) "
      "VALUES ({ph1}, {se1}, {dev1}, 'Phone', '2024-03-01 10:00:00.000')");
  // The invited user is {u1}, who stays, and only the creator is {u2}. If the invitation goes, it
  // goes because of its creator.
  Run("INSERT INTO invitations (id, user_id, household_id, token_hash, expires_at, created_by) "
      "VALUES ({iv1}, {u1}, {h1}, 'inv-1', '2030-01-01', {u2})");
  // Has no WHERE because the base rows contain one connection, {c1}. The base leaves its creator
  // unset, and a column that is already null could not show that it was cleared.
  Run("UPDATE simplefin_connections SET created_by = {u2}");

  Run("DELETE FROM users WHERE id = {u2}");
  // The base rows name {u2} here, so the null is an effect of the delete; the account itself is
  // kept.
  EXPECT_EQ(Text("SELECT last_modified_by FROM accounts WHERE id = {a1}"), "<null>");
  EXPECT_EQ(Text("SELECT created_by FROM simplefin_connections WHERE id = {c1}"), "<null>");
  // The attempt outlives the user as a record, which is why its user is cleared and the row is not
  // removed.
  EXPECT_EQ(Text("SELECT user_id FROM signin_attempts WHERE id = {sg1}"), "<null>");
  // The only session of the base rows belongs to {u2}, so none may remain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
  // Goes in two steps, from the user to the session and from the session to the pairing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM phone_pairings"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invitations"), 0);

  // The creator of a receipt (or reconciliation, or import batch) cannot go alone.
  EXPECT_TRUE(db_->TryExec(Sub("DELETE FROM users WHERE id = {u1}")).has_value());
  // Confirms that the refused delete changed nothing. This test opens no transaction itself, so
  // the engine accepts a query after the error; inside a BEGIN, PostgreSQL would refuse it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = {u1}"), 1);
}

// Creators of receipts, reconciliations and import batches hold their user
// back only while those rows outlive the statement: a household deleted with
// its books takes the rows and the members together.
TEST_P(ConstraintTest, DeletingAHouseholdTakesCreatorsWithTheirRecords) {
  // Adds a record that {u1} created, next to the receipt {rc1} that the base rows already hold.
  // Each of these would stop a delete of {u1} alone.
  Run("INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_ending_balance_cents, "
      "starting_balance_cents, created_by) VALUES ({rn1}, {b1}, {a1}, '2024-03-31', 0, 0, {u1})");
  // The source is 'qfx' because the schema refuses 'ofx' for a batch, though it accepts 'ofx' as
  // the source of a transaction.
  Run("INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by) "
      "VALUES ({ib1}, {b1}, {a1}, 'qfx', 'a.qfx', {u1})");
  // Reaches the users directly and the receipts, reconciliations and batches through the books. If
  // a user's reference were checked at the moment that user is removed, the result would depend on
  // which branch the engine follows first.
  Run("DELETE FROM households WHERE id = {h1}");
  // Each of these tables had rows before the delete, either from the base or from the two inserts
  // above, so the zeros mean something.
  for (std::string_view table : {"users", "books", "receipts", "reconciliations", "import_batches", "sessions"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
}

// Deletes from the outside in, one kind of row after another on the same data. The order of the
// steps is part of the test: each delete needs rows that the earlier ones left in place.
TEST_P(ConstraintTest, OptionalReferencesAreClearedAndOwnedRowsGo) {
  // Runs from {eInc} to {eGro}, of which only {eGro} is deleted later, so losing one end has to be
  // enough to remove the transfer.
  Run("INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date) "
      "VALUES ({tr1}, {b1}, {eInc}, {eGro}, 5, '2024-03-01')");
  // Belongs to {eGro}, the envelope that is deleted below.
  Run("INSERT INTO budget_line_items (id, book_id, envelope_id, amount_cents, period_value, period_unit, start_date) "
      "VALUES ({bl1}, {b1}, {eGro}, -500, 1, 'month', '2024-01-01')");
  // The base rows give {t1} no source, so without this insert the zero checked later would hold
  // from the start.
  Run("INSERT INTO transaction_sources (transaction_id, source) VALUES ({t1}, 'receipt')");
  // The transaction belongs to {a1} but is set on {a2}, so the reference can be read after {t1} is
  // gone from an account that this test does not delete.
  Run("UPDATE accounts SET initial_balance_transaction_id = {t1} WHERE id = {a2}");

  // Has to come before the envelope is deleted, because the effect is read from the envelope's own
  // row.
  Run("DELETE FROM stacks WHERE id = {s2}");
  EXPECT_EQ(Text("SELECT stack_id FROM envelopes WHERE id = {eGro}"), "<null>");

  // Touches three kinds of dependents with different rules: the split is kept without an envelope,
  // while the transfer and the budget line are removed.
  Run("DELETE FROM envelopes WHERE id = {eGro}");
  // Keeping the split means that its cents are still accounted for under the transaction.
  EXPECT_EQ(Text("SELECT envelope_id FROM transaction_envelope_allocations WHERE id = {x1}"), "<null>");
  // Text returns the number as the engine writes it, so it is compared with a string. The amount
  // of the transaction must not follow the envelope.
  EXPECT_EQ(Text("SELECT amount_cents FROM transactions WHERE id = {t1}"), "-1250");
  // The other end, {eInc}, still exists; the transfer goes all the same.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM envelope_transfers"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM budget_line_items"), 0);

  Run("DELETE FROM pdf_import_profiles WHERE id = {pp1}");
  // The signature is kept and loses only its profile, so it still ties its reference to the
  // account.
  EXPECT_EQ(Text("SELECT pdf_profile_id FROM account_import_signatures WHERE id = {sig1}"), "<null>");

  // Until here {t1} has outlived the loss of its envelope, which the amount check above depends
  // on.
  Run("DELETE FROM transactions WHERE id = {t1}");
  // Holds the row inserted at the top of this test, now removed with its transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transaction_sources"), 0);
  // {rc1} was attached to {t1}. This is the reverse of the user rule: a receipt holds its creator
  // back, but it does not hold its transaction back.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts"), 0);
  // The account {a2} stays and only its pointer is cleared.
  EXPECT_EQ(Text("SELECT initial_balance_transaction_id FROM accounts WHERE id = {a2}"), "<null>");

  // Comes last, when the transaction of {a1} is already gone, so what is checked next follows from
  // the account alone.
  Run("DELETE FROM accounts WHERE id = {a1}");
  // The reported account remains known to the connection and is merely no longer tied to an
  // account.
  EXPECT_EQ(Text("SELECT account_id FROM simplefin_accounts WHERE id = {sa1}"), "<null>");
  // {n1} is the only notification of the base rows, and it names {a1}.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications"), 0);
}

// Deletes the session directly, where the user test above reaches the pairing through its user.
// Together they show that the link between session and pairing does the work.
TEST_P(ConstraintTest, PhonePairingGoesWithItsSession) {
  Run("INSERT INTO phone_pairings (id, session_id, device_id, name, created_at) "
      "VALUES ({ph1}, {se1}, {dev1}, 'Phone', '2024-03-01 10:00:00.000')");
  // The user {u2} remains, so the pairing cannot have gone on the user's account.
  Run("DELETE FROM sessions WHERE id = {se1}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM phone_pairings"), 0);
}

// Without this line the TEST_P bodies would have no parameter to run with. The seven of them run
// once for each of the two engines, fourteen runs in all, and EngineParamName supplies the ending
// of each run's name.
INSTANTIATE_TEST_SUITE_P(Engines, ConstraintTest, ::testing::Values(EngineKind::Postgres, EngineKind::SQLite),
                         EngineParamName);

// SQLite's lower() folds ASCII letters only: names differing in the case of
// another letter are different names there.
TEST(SQLiteNames, CaseOfNonASCIILettersIsNotFolded) {
  // A plain TEST has no fixture and no engine parameter, so it makes its own database, for SQLite
  // only.
  auto db = NewMigratedDB(EngineKind::SQLite);
  // The base rows are needed for the book {b1} that both envelopes refer to.
  db->Exec(Sub(kBase));
  // Both inserts go in one text, so a refusal of either would show. For ASCII the schema refuses
  // 'groceries' beside 'Groceries', but É and é are left as they are and the two names stay
  // different. Comparing with nullopt makes a failure print the engine's message.
  EXPECT_EQ(db->TryExec(Sub("INSERT INTO envelopes (id, book_id, name) VALUES ({e9}, {b1}, 'Épicerie');"
                            "INSERT INTO envelopes (id, book_id, name) VALUES ({e10}, {b1}, 'épicerie')")),
            std::nullopt);
}

}  // namespace
}  // namespace zorv::db::schematest
