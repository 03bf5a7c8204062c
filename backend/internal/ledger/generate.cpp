/*
 * Builds a whole ledger book in memory from a seed, then writes it to the database inside one
 * transaction. Transactions are drawn first, then some are tied to monthly reconciliations, then a
 * few get extras such as memos and receipts; the SQL phase mostly turns these vectors into rows,
 * and draws the budget, funding and envelope transfer figures as it goes. Tables are filled
 * through small batching inserters that must be flushed by hand, in an order that puts a row
 * before the rows that carry its id. Positions matter throughout: accounts, envelopes and
 * reconciliations are referred to by index, and the initial balances fill the front of the
 * transaction list.
 */
#include "internal/ledger/generate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>

#include "db/core/query.hpp"
#include "db/core/statement.hpp"
#include "db/core/tx.hpp"

namespace zorv::ledger {
namespace {

using platform::Uuid;
namespace chr = std::chrono;

std::string Quoted(const Uuid& id) { return "'" + id.String() + "'"; }

std::string DateText(chr::sys_days day) {
  const chr::year_month_day ymd{day};
  char buf[16];
  // Zero padding gives ten characters, such as 2015-03-07, plus the terminator, which fits the
  // buffer for four-digit years.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Collects rows of one table and writes them as multi-row inserts.
class Inserter {
 public:
  // The connection and context are kept as references, so both must outlive the inserter. The head
  // holds the table name with its column list, and each added row must give its values in that
  // order.
  Inserter(db::DBTX& db, const platform::Context& ctx, std::string head) : db_(db), ctx_(ctx), head_(std::move(head)) {}
  // Destruction does not write what is still held. Every user calls Flush before the scope ends,
  // or the last partial batch would be lost.
  ~Inserter() = default;
  // Takes the comma-separated SQL values of one row without the outer parentheses, which Flush
  // adds. Reaching the batch size sends the batch at once, so an Add can run a statement.
  void Add(std::string row) {
    rows_.push_back(std::move(row));
    if (rows_.size() == kRows) Flush();
  }
  // Sends the held rows as one INSERT. An empty inserter returns early, because VALUES with
  // nothing after it is not valid SQL; this happens when no row was added or the last Add has just
  // filled a batch.
  void Flush() {
    if (rows_.empty()) return;
    // The line break after the name matters: it ends the SQL comment, and without it the INSERT
    // would be part of that comment.
    std::string text = "-- name: LedgerGenerate :exec\nINSERT INTO " + head_ + " VALUES ";
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (i) text += ",\n";
      text += "(" + rows_[i] + ")";
    }
    text += "\n";
    db::Exec(db_, ctx_, db::Statement(text));
    // Emptying the list lets the same inserter start its next batch under the same head.
    rows_.clear();
  }

 private:
  // Bounds the length of one statement. With 1000 rows, Add sends two batches of 400 and the
  // closing Flush sends the remaining 200.
  static constexpr size_t kRows = 400;
  db::DBTX& db_;
  const platform::Context& ctx_;
  std::string head_;
  std::vector<std::string> rows_;
};

// These markers are negative so they can share an int with envelope indexes, which start at 0.
// envelopeOf turns them into SQL.
constexpr int kNoEnvelope = -1;
constexpr int kIncome = -2;
constexpr int kExpense = -3;

// One transaction before it is written. The id is made on construction, so allocations, import
// rows and receipts can refer to it before the row exists in the database.
struct Txn {
  Uuid ID = Uuid::New();
  int Account = 0;
  chr::sys_days Day;
  int64_t Amount = 0;
  std::string Payee;
  std::string Status = "pending";
  std::optional<std::string> External;
  std::optional<Uuid> Group;
  // The amounts add up to Amount, with the same sign.
  std::vector<std::pair<int, int64_t>> Allocations;  // envelope index (or a constant above), amount
  bool FromFile = false;
  // Index into the list of reconciliations, or -1 for none. It is set only for completed ones.
  int Reconciliation = -1;
  std::optional<std::string> Memo;
  std::optional<chr::sys_days> Posted;
  bool Receipt = false;   // carries a receipt with a picture and one line per split
  bool Identity = false;  // reported by a bank sync
};

// One statement period of an account, with both dates inclusive and balances in cents. Account is
// an index, not an id.
struct Reconciliation {
  Uuid ID = Uuid::New();
  int Account = 0;
  chr::sys_days Start, End;
  int64_t Starting = 0, Ending = 0;
  bool Completed = true;
};

// Names go between single quotes in the SQL as they stand, so an entry must not contain an
// apostrophe. The first five also serve as assignment rule patterns.
const char* const kPayees[] = {"Corner Grocer", "Fuel Stop",  "City Power",   "Water Board",   "Book Nook",
                               "Pharmacy",      "Cafe Luna",  "Hardware Hub", "Cinema",        "Bakery",
                               "Gym",           "Phone Co",   "Insurance",    "Garden Centre", "Pet Shop",
                               "Bus Pass",      "Restaurant", "Toy Store",    "Clinic",        "Market Stall"};
// The length of this list sets how many user envelopes a book has, and a name belongs to the
// envelope id at the same index.
const char* const kEnvelopeNames[] = {"Groceries", "Fuel",    "Utilities", "Books",  "Health", "Dining",
                                      "Home",      "Leisure", "Phone",     "Garden", "Pets",   "Transport"};
// The smallest pictures the receipts accept: their types' signatures and a few bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "generated receipt";
// The explicit length counts the signature bytes, so a change to the literal needs a matching
// count.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "generated receipt";

// A bytes literal of the engine.
std::string BytesLiteral(db::Engine engine, std::string_view bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  // Reading the bytes as unsigned keeps the index in range: 0x89 gives 8 and 9, while a signed
  // char would be negative and index before the digits.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // SQLite has a blob literal of its own; the other branch uses PostgreSQL's decode function on
  // the same hex text.
  return engine == db::Engine::SQLite ? "X'" + hex + "'" : "decode('" + hex + "', 'hex')";
}

std::string Bool(bool b) { return b ? "TRUE" : "FALSE"; }

// Accounts take their type by index modulo the length, so the ninth account is a checking account
// again. The type also decides the sign of the initial balance.
const char* const kAccountTypes[] = {"checking", "savings", "credit_card", "cash",
                                     "checking", "savings", "investment",  "loan"};

}  // namespace

GeneratedBook GenerateBook(db::Database& database, const platform::Context& ctx, const BookShape& shape) {
  // Every draw moves this generator on, so adding, removing or reordering one changes all values
  // drawn after it for the same seed.
  std::mt19937_64 rng(shape.Seed);
  // Both bounds are inclusive, and lo must not be greater than hi.
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  GeneratedBook out;
  out.Household = Uuid::New();
  out.Book = Uuid::New();
  out.User = Uuid::New();
  // The start of the fresh user id keeps addresses of separately generated books apart.
  out.Email = "ledger-" + out.User.String().substr(0, 8) + "@example.com";
  out.Income = Uuid::New();
  out.Expense = Uuid::New();
  out.DefaultStack = Uuid::New();
  out.Stacks = {Uuid::New(), Uuid::New()};
  for (const char* name : kEnvelopeNames) {
    (void)name;
    out.Envelopes.push_back(Uuid::New());
  }
  out.ArchivedEnvelope = Uuid::New();
  // At least one account is made even for a zero or negative setting, because later steps use
  // account 0 without checking.
  const int accounts = std::max(1, shape.Accounts);
  for (int i = 0; i < accounts; ++i) out.Accounts.push_back(Uuid::New());
  out.ArchivedAccount = Uuid::New();
  out.AccountTransactions.assign(accounts, 0);

  const chr::sys_days first{chr::year{2015} / chr::January / 1};
  // The end is exclusive. Ten years run from 1 January 2015 to 31 December 2024, which is 3653
  // days.
  const chr::sys_days end{chr::year{2015 + std::max(1, shape.Years)} / chr::January / 1};
  const int64_t days = (end - first).count();
  const int envelopes = static_cast<int>(out.Envelopes.size());

  // The book in memory: initial balances first, then the rest in random order.
  std::vector<Txn> txns;
  txns.reserve(shape.Transactions + accounts);
  // One initial balance per account, pushed in account order, so that txns[a] is the opening row
  // of account a. The later loops and the account update rely on this.
  for (int a = 0; a < accounts; ++a) {
    const std::string type = kAccountTypes[a % std::size(kAccountTypes)];
    const bool owed = type == "credit_card" || type == "loan";
    Txn t;
    t.Account = a;
    t.Day = first;
    // Credit cards and loans open with a debt, so their amount is negative and is allocated to
    // Expense below instead of Income.
    t.Amount = (owed ? -1 : 1) * uniform(10'000, 1'000'000);
    t.Payee = "Initial Balance";
    t.External = "initial-balance";
    t.Status = "cleared";
    t.Allocations = {{t.Amount > 0 ? kIncome : kExpense, t.Amount}};
    txns.push_back(std::move(t));
  }
  auto pickAccount = [&] {
    // With one account there is no other to choose, and uniform(1, 0) would break the bounds rule.
    // With the default shape, account 0 gets 30 percent of the picks and the other seven share the
    // rest evenly, about 10 percent each.
    if (accounts == 1 || chance(shape.FirstAccountShare)) return 0;
    return static_cast<int>(uniform(1, accounts - 1));
  };
  int made = 0;
  // Counts rows rather than rounds, since a transfer adds two.
  while (made < shape.Transactions) {
    const auto day = first + chr::days{uniform(0, days - 1)};
    const std::string status = chance(0.7) ? "cleared" : "pending";
    // A transfer needs two accounts, or the search for a different target would never end. It also
    // needs room for both legs, so the total comes out at exactly the requested number.
    if (accounts > 1 && made + 2 <= shape.Transactions && chance(0.05)) {
      const int from = pickAccount();
      int to = pickAccount();
      while (to == from) to = static_cast<int>(uniform(0, accounts - 1));
      const int64_t amount = uniform(1'000, 200'000);
      const Uuid group = Uuid::New();
      // Both legs share the day, status, group and payee, and their amounts cancel out. Neither
      // touches an envelope, so the allocation carries the full amount with a NULL envelope.
      for (int leg = 0; leg < 2; ++leg) {
        Txn t;
        t.Account = leg == 0 ? from : to;
        t.Day = day;
        t.Amount = leg == 0 ? -amount : amount;
        t.Payee = "Transfer #" + std::to_string(made + 1);
        t.Status = status;
        t.Group = group;
        t.Allocations = {{kNoEnvelope, t.Amount}};
        txns.push_back(std::move(t));
      }
      made += 2;
      continue;
    }
    Txn t;
    t.Account = pickAccount();
    t.Day = day;
    t.Status = status;
    t.FromFile = chance(0.2);
    if (chance(0.1)) {
      t.Amount = uniform(50'000, 500'000);
      t.Payee = "Employer " + std::to_string(uniform(1, 3)) + " #" + std::to_string(made + 1);
      t.Allocations = {{kIncome, t.Amount}};
    } else {
      t.Amount = -uniform(100, 30'000);
      t.Payee = std::string(kPayees[uniform(0, std::size(kPayees) - 1)]) + " #" + std::to_string(made + 1);
      // About 15 percent of expenses are split into two or three parts. Envelopes are drawn
      // independently, so two parts can land in the same one.
      const int parts = chance(0.15) ? static_cast<int>(uniform(2, 3)) : 1;
      int64_t left = t.Amount;
      for (int p = 0; p < parts; ++p) {
        // Each part but the last takes half of what is left, and the last takes the remainder, so
        // rounding loses no cent. For -1001 in three parts: -500, then -250, then -251.
        const int64_t part = p + 1 == parts ? left : left / 2;
        t.Allocations.emplace_back(static_cast<int>(uniform(0, envelopes - 1)), part);
        left -= part;
      }
    }
    txns.push_back(std::move(t));
    ++made;
  }

  // Monthly completed reconciliations of the first accounts, all months but the last.
  std::vector<Reconciliation> recs;
  // A setting above the number of accounts is cut down to it; zero gives no reconciliations at
  // all, not even the open one.
  for (int a = 0; a < std::min(shape.ReconciledAccounts, accounts); ++a) {
    std::map<chr::sys_days, std::vector<size_t>> byMonth;
    for (size_t i = 0; i < txns.size(); ++i) {
      if (txns[i].Account != a) continue;
      const chr::year_month_day ymd{txns[i].Day};
      // Grouped by the first day of the month. Indexes are stored rather than pointers, as the
      // entries are changed through txns below.
      byMonth[chr::sys_days{ymd.year() / ymd.month() / 1}].push_back(i);
    }
    // Starts at zero because the initial balance is itself a transaction of the first month. The
    // running sum makes each statement open with the balance the previous one closed with.
    int64_t balance = 0;
    for (auto month = first; month < end;) {
      const chr::year_month_day ymd{month};
      const chr::sys_days next{(ymd.year() / ymd.month() / 1) + chr::months{1}};
      // Leaves out the final month. One year gives eleven completed statements, January to
      // November.
      if (next >= end) break;
      Reconciliation r;
      r.Account = a;
      r.Start = month;
      r.End = next - chr::days{1};
      r.Starting = balance;
      // A month without transactions yields an empty list, so its statement ends with the balance
      // it started with.
      for (size_t i : byMonth[month]) {
        balance += txns[i].Amount;
        // Replaces the drawn status, pending included.
        txns[i].Status = "reconciled";
        // The record is pushed only after this loop, so the current size is the index it will get.
        txns[i].Reconciliation = static_cast<int>(recs.size());
      }
      r.Ending = balance;
      recs.push_back(r);
      month = next;
    }
    // The first account's last month is being reconciled: started, not finished.
    if (a == 0) {
      const chr::year_month_day last{end - chr::days{1}};
      Reconciliation r;
      r.Account = a;
      r.Start = chr::sys_days{last.year() / last.month() / 1};
      r.End = end - chr::days{1};
      r.Starting = balance;
      r.Ending = balance;
      // The ending balance already counts the last month, while its transactions keep their status
      // and are not linked to this record.
      for (size_t i : byMonth[r.Start]) r.Ending += txns[i].Amount;
      r.Completed = false;
      recs.push_back(r);
    }
  }

  // The rest of what a book holds, drawn from a generator of its own so the
  // rows above stay what they were for a seed: memos, posted dates, receipts
  // and bank identities on a few transactions.
  std::mt19937_64 more(shape.Seed ^ 0x5eedf00dULL);
  auto sometimes = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(more) < p; };
  // Starts after the initial balances, which get none of these extras.
  for (size_t i = accounts; i < txns.size(); ++i) {
    Txn& t = txns[i];
    if (sometimes(0.1)) t.Memo = "Note " + std::to_string(i);
    // Posting falls one to three days after the transaction date, by index: 9 gives one day, 10
    // gives two and 11 gives three.
    if (sometimes(0.2)) t.Posted = t.Day + chr::days{1 + static_cast<int>(i % 3)};
    // Transfer legs and reconciled rows are excluded, so on reconciled accounts only the last
    // month can get a receipt or bank identity.
    const bool plain = !t.Group && t.Reconciliation < 0;
    // Receipts need an expense, since their total is the amount with its sign turned. The else
    // keeps a transaction from having both a receipt and a bank identity.
    if (plain && t.Amount < 0 && sometimes(0.005)) {
      t.Receipt = true;
    } else if (plain && sometimes(0.01)) {
      t.Identity = true;
    }
  }

  // Gives the SQL value for an allocation target: NULL, a system envelope or a user envelope. The
  // markers must be tested before the vector is indexed.
  auto envelopeOf = [&](int e) -> std::string {
    if (e == kNoEnvelope) return "NULL";
    if (e == kIncome) return Quoted(out.Income);
    if (e == kExpense) return Quoted(out.Expense);
    return Quoted(out.Envelopes[e]);
  };

  db::InTx(database, ctx, [&](db::Tx& tx) {
    auto exec = [&](const std::string& sql) {
      db::Exec(tx, ctx, db::Statement("-- name: LedgerGenerate :exec\n" + sql + "\n"));
    };
    // Household, user and book come first, as the later rows carry their ids.
    exec("INSERT INTO households (id, name) VALUES (" + Quoted(out.Household) + ", 'Generated')");
    exec("INSERT INTO users (id, household_id, email) VALUES (" + Quoted(out.User) + ", " + Quoted(out.Household) +
         ", '" + out.Email + "')");
    exec("INSERT INTO books (id, household_id, name) VALUES (" + Quoted(out.Book) + ", " + Quoted(out.Household) +
         ", 'Generated')");
    {
      Inserter ins(tx, ctx, "stacks (id, book_id, name, system_kind, sort_order)");
      ins.Add(Quoted(out.DefaultStack) + ", " + Quoted(out.Book) + ", 'Default', 'default', 0");
      ins.Add(Quoted(out.Stacks[0]) + ", " + Quoted(out.Book) + ", 'Everyday', NULL, 1");
      ins.Add(Quoted(out.Stacks[1]) + ", " + Quoted(out.Book) + ", 'Bills', NULL, 2");
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx,
                   "envelopes (id, book_id, stack_id, name, system_kind, sort_order, allow_negative, is_archived)");
      const std::string system = Quoted(out.DefaultStack);
      ins.Add(Quoted(out.Income) + ", " + Quoted(out.Book) + ", " + system + ", 'Income', 'income', 0, TRUE, FALSE");
      ins.Add(Quoted(out.Expense) + ", " + Quoted(out.Book) + ", " + system + ", 'Expense', 'expense', 1, TRUE, FALSE");
      // Envelopes alternate between the two user stacks, even indexes in Everyday and odd ones in
      // Bills. Sort orders start at 2, after Income and Expense.
      for (int e = 0; e < envelopes; ++e) {
        ins.Add(Quoted(out.Envelopes[e]) + ", " + Quoted(out.Book) + ", " + Quoted(out.Stacks[e % 2]) + ", '" +
                kEnvelopeNames[e] + "', NULL, " + std::to_string(e + 2) + ", TRUE, FALSE");
      }
      ins.Add(Quoted(out.ArchivedEnvelope) + ", " + Quoted(out.Book) + ", NULL, 'Retired', NULL, " +
              std::to_string(envelopes + 2) + ", FALSE, TRUE");
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx, "accounts (id, book_id, name, type, institution, statement_day, payment_day, is_archived)");
      for (int a = 0; a < accounts; ++a) {
        // Must pick the type exactly as the initial balance step did, or a debt could end up on a
        // savings account.
        const std::string type = kAccountTypes[a % std::size(kAccountTypes)];
        const bool card = type == "credit_card";
        // Every third account names a bank: accounts 1, 4 and 7 get Bank 1, Bank 2 and Bank 3.
        // Only credit cards have statement and payment days.
        ins.Add(Quoted(out.Accounts[a]) + ", " + Quoted(out.Book) + ", 'Account " + std::to_string(a + 1) + "', '" +
                type + "', " + (a % 3 == 0 ? "'Bank " + std::to_string(a / 3 + 1) + "'" : std::string("NULL")) +
                ", " + (card ? "5, 25" : "NULL, NULL") + ", FALSE");
      }
      // A closed account: archived, without transactions.
      ins.Add(Quoted(out.ArchivedAccount) + ", " + Quoted(out.Book) + ", 'Closed Account', 'savings', NULL, NULL, NULL, " +
              "TRUE");
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx,
                   "reconciliations (id, book_id, account_id, statement_start_date, statement_date, "
                   "starting_balance_cents, statement_ending_balance_cents, created_by, completed_at)");
      for (const Reconciliation& r : recs) {
        // Completion is set to the morning after the statement ends: a January 2015 statement is
        // completed on 2015-02-01. The open record gets NULL.
        ins.Add(Quoted(r.ID) + ", " + Quoted(out.Book) + ", " + Quoted(out.Accounts[r.Account]) + ", '" +
                DateText(r.Start) + "', '" + DateText(r.End) + "', " + std::to_string(r.Starting) + ", " +
                std::to_string(r.Ending) + ", " + Quoted(out.User) + ", " +
                (r.Completed ? "'" + DateText(r.End + chr::days{1}) + " 09:00:00.000'" : std::string("NULL")));
      }
      ins.Flush();
    }
    {
      Inserter rows(tx, ctx,
                    "transactions (id, book_id, account_id, date, payee, amount_cents, status, external_id, "
                    "transfer_group_id, reconciliation_id, reconciled_at, memo, posted_date)");
      Inserter allocations(tx, ctx, "transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)");
      Inserter sources(tx, ctx, "transaction_sources (transaction_id, source)");
      // Parents before children: the rows, then their allocations and marks.
      for (const Txn& t : txns) {
        const bool reconciled = t.Reconciliation >= 0;
        // The reconciled time is built from the same end date as the statement's completion time,
        // so the two agree.
        rows.Add(Quoted(t.ID) + ", " + Quoted(out.Book) + ", " + Quoted(out.Accounts[t.Account]) + ", '" +
                 DateText(t.Day) + "', '" + t.Payee + "', " + std::to_string(t.Amount) + ", '" + t.Status + "', " +
                 (t.External ? "'" + *t.External + "'" : "NULL") + ", " + (t.Group ? Quoted(*t.Group) : "NULL") + ", " +
                 (reconciled ? Quoted(recs[t.Reconciliation].ID) : "NULL") + ", " +
                 (reconciled ? "'" + DateText(recs[t.Reconciliation].End + chr::days{1}) + " 09:00:00.000'" : "NULL") +
                 ", " + (t.Memo ? "'" + *t.Memo + "'" : "NULL") + ", " +
                 (t.Posted ? "'" + DateText(*t.Posted) + "'" : "NULL"));
        ++out.AccountTransactions[t.Account];
      }
      rows.Flush();
      // A second pass is needed because Add sends full batches by itself. In a single loop, split
      // expenses would fill an allocation batch before the transactions it refers to were sent.
      for (const Txn& t : txns) {
        for (const auto& [envelope, amount] : t.Allocations) {
          allocations.Add(Quoted(Uuid::New()) + ", " + Quoted(t.ID) + ", " + envelopeOf(envelope) + ", " +
                          std::to_string(amount));
        }
        // Each transaction gets one main source, and one that came from a file gets a second row,
        // 'csv', beside it.
        sources.Add(Quoted(t.ID) + (t.Receipt ? ", 'receipt'" : t.Identity ? ", 'simplefin'" : ", 'manual'"));
        if (t.FromFile) sources.Add(Quoted(t.ID) + ", 'csv'");
      }
      allocations.Flush();
      sources.Flush();
    }
    // Accounts are inserted before their transactions exist, so the link back to the opening row
    // can only be set now.
    for (int a = 0; a < accounts; ++a) {
      exec("UPDATE accounts SET initial_balance_transaction_id = " + Quoted(txns[a].ID) +
           " WHERE id = " + Quoted(out.Accounts[a]));
    }
    {
      Inserter ins(tx, ctx, "envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date, note)");
      for (auto month = first; month < end; month = chr::sys_days{chr::year_month_day{month} + chr::months{1}}) {
        for (int k = 0; k < 2; ++k) {
          const int from = static_cast<int>(uniform(0, envelopes - 1));
          // An offset from 1 to one less than the envelope count can never lead back to the
          // source. With twelve envelopes, from 10 and offset 5 give 15 % 12 = 3.
          const int to = (from + static_cast<int>(uniform(1, envelopes - 1))) % envelopes;
          ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(out.Envelopes[from]) + ", " +
                  Quoted(out.Envelopes[to]) + ", " + std::to_string(uniform(1'000, 50'000)) + ", '" +
                  DateText(month + chr::days{uniform(0, 27)}) + "', " +
                  (k == 1 ? "'Moved " + DateText(month) + "'" : std::string("NULL")));
        }
      }
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx,
                   "budget_line_items (id, book_id, envelope_id, name, amount_cents, period_value, period_unit, "
                   "start_date, sort_order, end_date)");
      // Spending envelopes: the amount is negative, as the budgets service keeps it.
      for (int e = 0; e < envelopes; ++e) {
        // Every fourth envelope's line ends on the last generated day; the others stay open.
        ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(out.Envelopes[e]) + ", '" +
                kEnvelopeNames[e] + " monthly', " + std::to_string(-uniform(5'000, 100'000)) + ", 1, 'month', '" +
                DateText(first) + "', " + std::to_string(e) + ", " +
                (e % 4 == 0 ? "'" + DateText(end - chr::days{1}) + "'" : std::string("NULL")));
      }
      // Gives the first envelope a second line with another period, sorted after all monthly ones.
      ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(out.Envelopes[0]) + ", '" +
              kEnvelopeNames[0] + " yearly', -120000, 1, 'year', '" + DateText(first) + "', " +
              std::to_string(envelopes) + ", NULL");
      ins.Flush();
    }
    {
      // Funding put straight into each envelope at the start of each year.
      Inserter ins(tx, ctx, "envelope_allocations (id, book_id, envelope_id, amount_cents, effective_date, note)");
      for (auto year = first; year < end; year = chr::sys_days{chr::year_month_day{year} + chr::years{1}}) {
        for (int e = 0; e < envelopes; ++e) {
          ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(out.Envelopes[e]) + ", " +
                  std::to_string(std::uniform_int_distribution<int64_t>(10'000, 100'000)(more)) + ", '" +
                  DateText(year) + "', " + (e == 0 ? "'Funding " + DateText(year) + "'" : std::string("NULL")));
        }
      }
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx, "envelope_assignment_rules (id, book_id, pattern, envelope_id)");
      // Pairs names and envelopes by position, so Corner Grocer goes to Groceries. The pattern is
      // the payee without its number. The generated expenses drew their envelopes at random and do
      // not follow these rules.
      for (int r = 0; r < 5; ++r) {
        ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", '" + kPayees[r] + "', " +
                Quoted(out.Envelopes[r % envelopes]));
      }
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx,
                   "csv_import_profiles (id, book_id, account_id, name, column_mapping, date_format, "
                   "amount_sign_convention)");
      // The first profile belongs to account 0 and maps a single amount column; the second has no
      // account and maps separate debit and credit columns.
      ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(out.Accounts[0]) +
              R"(, 'Checking export', '{"date":"Date","amount":"Amount","payee":"Description","memo":"Memo"}', )"
              R"('2006-01-02', 'standard')");
      ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) +
              R"(, NULL, 'Card export', '{"date":"Posted","debit":"Debit","credit":"Credit","payee":"Payee"}', )"
              R"('01/02/2006', 'debit_credit')");
      ins.Flush();
    }
    {
      Inserter ins(tx, ctx, "pdf_import_profiles (id, book_id, name, patterns, sign_convention)");
      // The j delimiter is needed because the patterns contain a parenthesis followed by a quote,
      // which would end a plain raw string. The doubled backslashes reach the database as written,
      // and JSON decoding reduces each pair to one.
      ins.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) +
              R"j(, 'Card statement', '{"matcherPattern":"Example Card Services",)j"
              R"j("datePattern":"Closing Date:\\s*(\\d{2}/\\d{2}/\\d{4})","dateLayout":"01/02/2006",)j"
              R"j("endingBalancePattern":"New Balance:\\s*(-?\\$?[\\d,]+\\.\\d{2})",)j"
              R"j("activityStartPattern":"Date\\s+Description\\s+Amount","activityEndPattern":"Total Activity",)j"
              R"j("transactionRowPattern":"^(\\d{2})/(\\d{2})\\s+(.+?)\\s+(-?\\$?[\\d,]+\\.\\d{2})$"}', 'signed')j");
      ins.Flush();
    }
    {
      // What the file imports left: one committed batch per account and year,
      // one staged row per transaction that came from a file.
      Inserter batches(tx, ctx, "import_batches (id, book_id, account_id, source_type, filename, imported_by, status)");
      Inserter staged(tx, ctx,
                      "import_staged_transactions (id, import_batch_id, raw_date, raw_amount_cents, raw_payee, "
                      "external_id, match_status, committed_transaction_id)");
      // Keyed by account index and calendar year, so a batch exists only where at least one
      // transaction came from a file.
      std::map<std::pair<int, int>, Uuid> batchOf;
      auto batchKey = [](const Txn& t) {
        return std::pair{t.Account, static_cast<int>(chr::year_month_day{t.Day}.year())};
      };
      for (const Txn& t : txns) {
        if (!t.FromFile) continue;
        // Only the first transaction of a key stores its new id and adds a batch row; for later
        // ones the existing entry stays and the fresh id is dropped.
        auto [it, added] = batchOf.try_emplace(batchKey(t), Uuid::New());
        if (!added) continue;
        batches.Add(Quoted(it->second) + ", " + Quoted(out.Book) + ", " + Quoted(out.Accounts[t.Account]) +
                    ", 'csv', 'account-" + std::to_string(t.Account + 1) + "-" + std::to_string(it->first.second) +
                    ".csv', " + Quoted(out.User) + ", 'committed'");
      }
      // Parents before children: every batch is written before a staged row.
      batches.Flush();
      for (size_t i = 0; i < txns.size(); ++i) {
        const Txn& t = txns[i];
        if (!t.FromFile) continue;
        // The lookup always finds an entry, because the first pass covered the same transactions.
        // The date, amount and payee repeat the committed transaction, whose id closes the row.
        staged.Add(Quoted(Uuid::New()) + ", " + Quoted(batchOf[batchKey(t)]) + ", '" + DateText(t.Day) + "', " +
                   std::to_string(t.Amount) + ", '" + t.Payee + "', 'file-" + std::to_string(i) + "', 'new', " +
                   Quoted(t.ID));
      }
      staged.Flush();
    }
    {
      Inserter ids(tx, ctx, "simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id, pending)");
      Inserter receipts(tx, ctx,
                        "receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, "
                        "tax_cents, created_by)");
      Inserter lines(tx, ctx,
                     "receipt_line_items (id, book_id, receipt_id, position, description, price_cents, envelope_id)");
      Inserter pictures(tx, ctx,
                        "receipt_images (id, book_id, receipt_id, position, content_type, byte_size, data)");
      const db::Engine engine = tx.GetEngine();
      // Remembers the receipt id by transaction index, so the second pass can reach both the
      // receipt and its allocations.
      std::map<size_t, Uuid> receiptOf;
      for (size_t i = 0; i < txns.size(); ++i) {
        const Txn& t = txns[i];
        if (t.Identity) {
          ids.Add(Quoted(t.ID) + ", " + Quoted(out.Book) + ", 'sfin-account-" + std::to_string(t.Account + 1) +
                  "', 'sfin-" + std::to_string(i) + "', " + Bool(t.Status == "pending"));
        }
        if (!t.Receipt) continue;
        // Stores the id in the map and keeps a copy for the row, so the lines and picture later
        // refer to the same receipt.
        const Uuid receipt = receiptOf[i] = Uuid::New();
        receipts.Add(Quoted(receipt) + ", " + Quoted(out.Book) + ", " + Quoted(t.ID) + ", " + Quoted(Uuid::New()) +
                     ", '" + t.Payee + "', '" + DateText(t.Day) + "', " + std::to_string(-t.Amount) + ", " +
                     (i % 2 ? "0" : "NULL") + ", " + Quoted(out.User));
      }
      // Parents before children: every receipt is written before its lines and pictures.
      ids.Flush();
      receipts.Flush();
      for (const auto& [i, receipt] : receiptOf) {
        const Txn& t = txns[i];
        // One line per allocation, with the sign turned, so the line prices add up to the receipt
        // total. Positions count from 0 and item names from 1.
        for (size_t k = 0; k < t.Allocations.size(); ++k) {
          const auto& [envelope, amount] = t.Allocations[k];
          lines.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(receipt) + ", " +
                    std::to_string(k) + ", 'Item " + std::to_string(k + 1) + "', " + std::to_string(-amount) + ", " +
                    envelopeOf(envelope));
        }
        // Odd indexes get the PNG and even ones the JPEG. The content type below repeats this test
        // and must stay in step with it; the sizes are 25 and 21 bytes.
        const std::string& picture = i % 2 ? kPNG : kJPEG;
        pictures.Add(Quoted(Uuid::New()) + ", " + Quoted(out.Book) + ", " + Quoted(receipt) + ", 0, '" +
                     (i % 2 ? "image/png" : "image/jpeg") + "', " + std::to_string(picture.size()) + ", " +
                     BytesLiteral(engine, picture));
      }
      lines.Flush();
      pictures.Flush();
    }
    return 0;
  });
  // Includes the initial balances, so the default shape reports 100008.
  out.Transactions = static_cast<int64_t>(txns.size());
  return out;
}

}  // namespace zorv::ledger
