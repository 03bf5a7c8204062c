/*
 * Fills a database with rows for tests by calling the repositories and services gathered in
 * Seed::Services, and goes to plain SQL for two transaction columns and for the small reads. A
 * test starts with a book and passes its ids on: accounts hang on a book, transactions on an
 * account, and links, receipts and reconciliations on transactions made earlier. The calls on a
 * Seed share one background context and one database, and two counters in it give default account
 * names and creation times. SQL text passes through statementText, which fits the placeholders to
 * the engine before the database sees it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "db/core/query.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/repository.hpp"
#include "internal/auth/repository.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/imports/pdf/store.hpp"
#include "internal/imports/repository.hpp"
#include "internal/receipts/repository.hpp"
#include "internal/reconciliation/repository.hpp"
#include "internal/seed/seed_testing.hpp"
#include "internal/simplefin/repository.hpp"
#include "internal/transactions/repository.hpp"

namespace zorv::seed {

// The stores and services the server writes these rows with.
struct Seed::Services {
  explicit Services(db::Database& db)
      : auth(auth::NewRepository(db)),
        accounts(accounts::NewRepository(db)),
        envelopes(envelopes::NewRepository(db), accounts),
        envelopeStore(envelopes::NewRepository(db)),
        transactions(transactions::NewRepository(db)),
        rules(assignmentrules::NewRepository(db)),
        imports(imports::NewRepository(db)),
        pdfFormats(imports::NewPDFProfileStore(db)),
        bank(simplefin::NewRepository(db)),
        receipts(receipts::NewRepository(db)),
        reconciliations(reconciliation::NewRepository(db)) {}

  std::unique_ptr<auth::Repository> auth;
  // Must stay declared above envelopes: members are initialised in declaration order, and the
  // constructor hands this service to the envelope service.
  accounts::Service accounts;
  envelopes::Service envelopes;
  // A second envelope repository beside the one given to the service. The service makes and finds
  // the system envelopes; stacks, plain envelopes, allocations and transfers are written straight
  // through this one.
  std::unique_ptr<envelopes::Repository> envelopeStore;
  std::unique_ptr<transactions::Repository> transactions;
  std::unique_ptr<assignmentrules::Repository> rules;
  std::unique_ptr<imports::Repository> imports;  // CSV formats and batches
  std::unique_ptr<imports::PDFProfileStore> pdfFormats;
  std::unique_ptr<simplefin::Repository> bank;
  std::unique_ptr<receipts::Repository> receipts;
  std::unique_ptr<reconciliation::Repository> reconciliations;
};

Seed::Seed(db::Database& db, Options options) : db_(db), options_(options), s_(std::make_unique<Services>(db)) {}

// Defined here and not in the header, because the unique_ptr to Services can be destroyed only
// where Services is a complete type.
Seed::~Seed() = default;

// Makes user, household and first book in one call, then names the book "Main". Without envelopes,
// the Stack, Income, Expense and Envelope ids of the result stay default values, so a test must
// not use them.
Book Seed::household(const std::string& address, bool envelopes) {
  // With no address given, part of a fresh UUID goes into it, so that several books in one test
  // get members with different addresses.
  const std::string email = address.empty() ? "member-" + Uuid::New().String().substr(0, 8) + "@example.com" : address;
  const auth::NewHousehold made = s_->auth->CreateUserWithHousehold(ctx_, email, std::nullopt, "Home", "user");
  s_->auth->RenameBook(ctx_, made.Book.ID, made.User.HouseholdID, "Main");
  Book b{made.Book.ID, made.User.HouseholdID, made.User.ID, email, {}, {}, {}, {}};
  return envelopes ? withEnvelopes(b) : b;
}

// What the new-book hook gives a book, and the member's envelope.
Book Seed::withEnvelopes(Book b) {
  // The system envelopes have to exist before their ids are looked up on the next line.
  s_->envelopes.EnsureSystemEnvelopes(ctx_, b.ID);
  const envelopes::SystemIDs system = s_->envelopes.SystemEnvelopeIDs(ctx_, b.ID);
  // The system stack is found through the income envelope. If that envelope is in no stack, Stack
  // becomes a default Uuid.
  b.Stack = s_->envelopes.Get(ctx_, b.ID, system.Income).StackID.value_or(Uuid{});
  b.Income = system.Income;
  b.Expense = system.Expense;
  b.Envelope = Envelope(b.ID, "Groceries");
  return b;
}

Book Seed::NewBook(const std::string& email) { return household(email, true); }

Book Seed::EmptyBook() { return household("", false); }

// The copy keeps household, member and email. The new ID must be set before withEnvelopes runs,
// since that writes under b.ID and replaces the four envelope and stack ids. The result has
// envelopes even when `of` came from EmptyBook.
Book Seed::AddBook(const Book& of) {
  Book b = of;
  b.ID = s_->auth->CreateBookForHousehold(ctx_, of.HouseholdID, "Second").ID;
  return withEnvelopes(b);
}

// Two steps: the member is created as invited and then activated by its id.
Uuid Seed::User(const Uuid& household, const std::string& email) {
  const Uuid id = s_->auth->CreateInvitedUser(ctx_, household, email).ID;
  s_->auth->SetUserActive(ctx_, household, id);
  return id;
}

void Seed::MakeAdmin(const Book& book) { s_->auth->SetUserRole(ctx_, book.HouseholdID, book.UserID, "admin"); }

Uuid Seed::Account(const Uuid& book, AccountParams p) {
  // Counts named accounts too: after one account with a name, the next one without gets "Account
  // 2".
  ++accounts_;
  const std::string name = p.Name.empty() ? fmt::format("Account {}", accounts_) : p.Name;
  const Uuid id = s_->accounts.Create(ctx_, book, {name, p.Type, p.Institution, p.StatementDay, std::nullopt}).ID;
  // Archiving is a second write, as the values given to Create don't include it.
  if (p.Archived) s_->accounts.SetArchived(ctx_, book, id, true);
  return id;
}

Uuid Seed::Stack(const Uuid& book, const std::string& name) {
  return s_->envelopeStore->CreateStack(ctx_, book, name, 0).ID;
}

Uuid Seed::Envelope(const Uuid& book, const std::string& name, std::optional<Uuid> stack) {
  return s_->envelopeStore->CreateEnvelope(ctx_, book, stack, name, false).ID;
}

Uuid Seed::Transaction(const Uuid& book, const Uuid& account, const TransactionParams& p) {
  return Transactions(book, account, {p}).front();
}

// Builds all the writes first and stores them with one call, then patches single rows by id.
// Envelope becomes the first allocation, with the whole amount, and Splits follow it: Cents -500
// with an Envelope and one split of -200 stores allocations of -500 and -200. With neither, no
// allocation is passed.
std::vector<Uuid> Seed::Transactions(const Uuid& book, const Uuid& account, const std::vector<TransactionParams>& ps) {
  std::vector<transactions::CreateTransactionParams> writes;
  for (const TransactionParams& p : ps) {
    transactions::CreateTransactionParams& c = writes.emplace_back();
    c.BookID = book;
    c.AccountID = account;
    // The date must be text that Parse accepts, such as the default "2026-01-05".
    c.Date = *platform::Date::Parse(p.Date);
    c.Payee = p.Payee;
    c.AmountCents = p.Cents;
    c.Status = p.Status;
    if (p.Envelope) c.Allocations.push_back({p.Envelope, p.Cents});
    for (const Split& s : p.Splits) c.Allocations.push_back({s.Envelope, s.Cents});
  }
  std::vector<Uuid> ids;
  // The ids must come back in the order of the writes, because the loop below pairs ids[i] with
  // ps[i].
  for (const auto& t : s_->transactions->CreateTransactions(ctx_, writes)) ids.push_back(t.ID);
  // The store takes neither a creation time (the database's clock sets it)
  // nor a bank's id (only imports write one): tests that need either set
  // them here.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (options_.Ordered) {
      // The counter lives in the Seed, so the order runs on across calls. The number becomes a
      // time of day: 1 gives 00:00:01 and 3661 gives 01:01:01. Hours wrap at 24, so number 86400
      // is back at 00:00:00 and the order holds for 86399 transactions.
      const int n = ++transactions_;
      Exec(fmt::format("UPDATE transactions SET created_at = '2024-01-01 {:02}:{:02}:{:02}.000' WHERE id = $1",
                       n / 3600 % 24, n / 60 % 60, n % 60),
           {ids[i]});
    }
    if (ps[i].ExternalID) Exec("UPDATE transactions SET external_id = $1 WHERE id = $2", {*ps[i].ExternalID, ids[i]});
  }
  return ids;
}

// Each leg takes the amount already stored for its transaction, sign included, so the transactions
// must exist before they are linked.
void Seed::Link(const Uuid& book, const Uuid& group, std::initializer_list<Uuid> legs) {
  std::vector<transactions::TransferLinkInput> links;
  for (const Uuid& id : legs) links.push_back({id, s_->transactions->GetTransaction(ctx_, book, id).AmountCents});
  s_->transactions->CreateTransferLink(ctx_, links, group);
}

// Both ids are new on each call, so one transaction can be given several receipts that differ in
// them. Merchant, date and total are fixed values a test can expect.
Uuid Seed::Receipt(const Uuid& book, const Uuid& transaction, const Uuid& by) {
  receipts::CreateRow row;
  row.ID = Uuid::New();
  row.TransactionID = transaction;
  row.ClientID = Uuid::New();
  row.Merchant = "Grocer";
  row.Date = *platform::Date::Parse("2024-03-01");
  row.TotalCents = 100;
  row.CurrencySymbol = "$";
  row.CreatedBy = by;
  return s_->receipts->Create(ctx_, book, row, {}, {}).ID;
}

Uuid Seed::Reconcile(const Uuid& book, const Uuid& account, const Uuid& by, const std::vector<Uuid>& ids) {
  // Both steps use the one Write handle, and Complete needs what Create returned. The id handed
  // back is that of the completed reconciliation.
  return s_->reconciliations->Written(ctx_, [&](reconciliation::Write& w) {
    const auto made = w.Create(book, account, by, *platform::Date::Parse("2024-03-31"), std::nullopt, 0, 0, "manual");
    return w.Complete(book, made, ids).ID;
  });
}

void Seed::BankID(const Uuid& book, const Uuid& transaction, const std::string& account, const std::string& id) {
  // The time is the real clock's, so a test can't expect a fixed value for it.
  s_->bank->UpsertIdentity(ctx_, {transaction, book, account, id, false, platform::Timestamp::Now()});
}

void Seed::Allocation(const Uuid& book, const Uuid& envelope, int64_t cents, std::string_view date) {
  s_->envelopeStore->CreateAllocation(ctx_, book, envelope, cents, *platform::Date::Parse(date), std::nullopt);
}

void Seed::Transfer(const Uuid& book, const Uuid& from, const Uuid& to, int64_t cents, std::string_view date) {
  s_->envelopeStore->CreateEnvelopeTransfer(ctx_, book, from, to, cents, *platform::Date::Parse(date), std::nullopt);
}

// CSV and PDF formats live in separate stores. Any kind other than "csv" makes a PDF format.
Uuid Seed::Format(const Uuid& book, std::string_view kind) {
  if (kind == "csv") {
    imports::ProfileParams p;
    p.Name = "Bank CSV";
    p.AmountSignConvention = "standard";
    return s_->imports->CreateProfile(ctx_, book, p).ID;
  }
  imports::PDFParsingProfile p;
  p.Name = "Bank PDF";
  p.SignConvention = "signed";
  return s_->pdfFormats->CreatePDFProfile(ctx_, book, p).ID;
}

void Seed::ImportBatch(const Uuid& book, const Uuid& account, const Uuid& by) {
  imports::StageParams p;
  p.BookID = book;
  p.AccountID = account;
  p.UserID = by;
  p.SourceType = "csv";
  p.Filename = "a.csv";
  s_->imports->StageBatch(ctx_, p);
}

void Seed::Rule(const Uuid& book, const std::string& pattern, const Uuid& envelope) {
  s_->rules->Create(ctx_, book, pattern, envelope);
}

std::vector<SplitRow> Seed::Splits(const Uuid& transaction) {
  std::vector<SplitRow> out;
  transactions::AllocationMap stored = s_->transactions->AllocationsByTransaction(ctx_, {transaction});
  for (const auto& a : stored[transaction]) {
    out.push_back({transaction, a.EnvelopeID, a.AmountCents});
  }
  // Sorted here so that tests don't depend on the store's order. An absent envelope compares lower
  // than a present one, so splits without an envelope come first; within one envelope -300 comes
  // before -200.
  std::sort(out.begin(), out.end(), [](const SplitRow& a, const SplitRow& b) {
    return std::tie(a.Envelope, a.Cents) < std::tie(b.Envelope, b.Cents);
  });
  return out;
}

Marks Seed::MarksOf(const Uuid& transaction) {
  // The columns are selected in the order in which Marks describes its fields, so change the two
  // together. The id is written into the text as a literal, and the statement takes no arguments.
  return db::One<Marks>(
      db_, ctx_,
      db::Statement("-- name: Marks :one\nSELECT status, reconciliation_id, reconciled_at IS NOT NULL "
                    "AS reconciled, version FROM transactions WHERE id = " +
                    Quoted(transaction) + "\n"));
}

namespace {

// "-- name: ..." and the text, with $n turned into ?n on SQLite.
std::string statementText(db::Engine engine, std::string_view kind, std::string_view sql) {
  std::string out = "-- name: Seeded " + std::string(kind) + "\n";
  // "id = $1" becomes "id = ?1" on SQLite, and the number still picks the argument. Each $ is
  // replaced, even inside a quoted literal, so text that holds a $ should be passed as an
  // argument.
  for (char c : sql) out += (c == '$' && engine == db::Engine::SQLite) ? '?' : c;
  out += '\n';
  return out;
}

std::vector<db::Arg> argsOf(std::initializer_list<db::Value> args) {
  std::vector<db::Arg> out;
  for (const auto& v : args) out.push_back(db::Arg{"", v});
  return out;
}

}  // namespace

// The engine is asked of the handle itself, so callers write one form of placeholder for both
// engines.
void Exec(db::DBTX& db, std::string_view sql, std::initializer_list<db::Value> args) {
  db.Exec(platform::Context::Background(), db::Statement(statementText(db.GetEngine(), ":exec", sql)), argsOf(args));
}

// The seed:: prefix is needed: a plain Exec here would find this member and not the free function.
void Seed::Exec(std::string_view sql, std::initializer_list<db::Value> args) { seed::Exec(db_, sql, args); }

int64_t Seed::Count(std::string_view sql, std::initializer_list<db::Value> args) {
  // Stays 0 when the statement gives no row, so a result of 0 doesn't tell an empty result from a
  // stored zero.
  int64_t n = 0;
  db_.Query(ctx_, db::Statement(statementText(db_.GetEngine(), ":one", sql)), argsOf(args), [&](db::RowReader& r) {
    n = r.GetInt64(0);
    return false;
  });
  return n;
}

std::string Seed::Text(std::string_view sql, std::initializer_list<db::Value> args) {
  std::string text;
  db_.Query(ctx_, db::Statement(statementText(db_.GetEngine(), ":one", sql)), argsOf(args), [&](db::RowReader& r) {
    // Copied into a string of its own while the row is still being read. With no row the result is
    // an empty text.
    text = std::string(r.GetText(0));
    return false;
  });
  return text;
}

}  // namespace zorv::seed
