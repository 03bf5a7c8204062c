#pragma once
// The rows tests stand on (households, members, books, accounts, envelopes,
// transactions with their splits, envelope allocations and import formats),
// made through the domains' repositories and services as the server makes
// them, and the few reads tests check. For tests only (library
// zorv_seed_testing).
//
//   seed::Seed seed(this->DB());
//   const seed::Book book = seed.NewBook();
//   const Uuid account = seed.Account(book.ID);
//   seed.Transaction(book.ID, account, {.Cents = -500, .Envelope = book.Envelope});

#include <boost/describe/class.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::seed {

using platform::Uuid;

// An id as an SQL literal, for the raw statements a test keeps.
inline std::string Quoted(const Uuid& id) { return "'" + id.String() + "'"; }

// A book with its member and the envelopes tests use.
struct Book {
  Uuid ID;
  Uuid HouseholdID;
  Uuid UserID;  // the household's member (role "user")
  std::string Email;
  Uuid Stack;  // the system stack, holding the system envelopes
  Uuid Income;
  Uuid Expense;
  Uuid Envelope;  // the member's envelope "Groceries", in no stack
};

struct AccountParams {
  std::string Name{};  // empty: "Account <n>"
  std::string Type = "checking";
  std::optional<std::string> Institution{};
  std::optional<int32_t> StatementDay{};
  bool Archived = false;
};

// One split of a transaction: an envelope (none when absent) and its amount.
struct Split {
  std::optional<Uuid> Envelope{};
  int64_t Cents = 0;
  bool operator==(const Split&) const = default;
};

struct TransactionParams {
  std::string Date = "2026-01-05";
  int64_t Cents = 0;
  std::string Status = "pending";
  std::string Payee{};
  std::optional<Uuid> Envelope{};  // one split of the whole amount to it
  std::vector<Split> Splits{};     // more splits, in this order
  std::optional<std::string> ExternalID{};
};

// One split as stored.
struct SplitRow {
  Uuid Transaction;
  std::optional<Uuid> Envelope{};
  int64_t Cents = 0;
  bool operator==(const SplitRow&) const = default;
};

// The reconciliation columns of one transaction.
struct Marks {
  std::string Status;
  std::optional<Uuid> ReconciliationID;
  bool Reconciled = false;  // reconciled_at is set
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(Marks, (), (Status, ReconciliationID, Reconciled, Version))

// Plain SQL written with PostgreSQL's $n placeholders, run on `db` whatever
// its engine: for the reads a test checks and the rows no repository can make.
void Exec(db::DBTX& db, std::string_view sql, std::initializer_list<db::Value> args = {});

class Seed {
 public:
  struct Options {
    // Each transaction made is created a second after the one before, so
    // that creation orders them whatever the clock does.
    bool Ordered = false;
  };
  explicit Seed(db::Database& db) : Seed(db, Options{}) {}
  Seed(db::Database& db, Options options);
  ~Seed();
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;

  // A household "Home" with one member (at `email`, or an address of its
  // own) and its book "Main", holding the system records a new book gets and
  // the member's envelope "Groceries".
  Book NewBook(const std::string& email = "");
  // NewBook without any envelope or stack.
  Book EmptyBook();
  // Another book "Second" of the household of `of`, made as NewBook makes one.
  Book AddBook(const Book& of);
  // An active member (role "user") of the household.
  Uuid User(const Uuid& household, const std::string& email);
  // The member becomes an administrator of its household.
  void MakeAdmin(const Book& book);

  Uuid Account(const Uuid& book, AccountParams p = {});
  Uuid Stack(const Uuid& book, const std::string& name);
  Uuid Envelope(const Uuid& book, const std::string& name, std::optional<Uuid> stack = std::nullopt);
  Uuid Transaction(const Uuid& book, const Uuid& account, const TransactionParams& p);
  // Many at once, in one write; their ids in the same order.
  std::vector<Uuid> Transactions(const Uuid& book, const Uuid& account, const std::vector<TransactionParams>& ps);
  // The transactions become legs of the transfer `group`, each with one
  // split of its whole amount and no envelope.
  void Link(const Uuid& book, const Uuid& group, std::initializer_list<Uuid> legs);
  // A receipt of the transaction, recorded by `by`.
  Uuid Receipt(const Uuid& book, const Uuid& transaction, const Uuid& by);
  // A completed reconciliation of the account (statement date 2024-03-31,
  // balances 0) that reconciles the listed transactions.
  Uuid Reconcile(const Uuid& book, const Uuid& account, const Uuid& by, const std::vector<Uuid>& ids);
  // The bank's ids of the transaction, as a bank sync records them.
  void BankID(const Uuid& book, const Uuid& transaction, const std::string& account, const std::string& id);
  // A direct allocation to the envelope.
  void Allocation(const Uuid& book, const Uuid& envelope, int64_t cents, std::string_view date = "2024-01-01");
  // Money moved between two envelopes of the book.
  void Transfer(const Uuid& book, const Uuid& from, const Uuid& to, int64_t cents, std::string_view date);
  // An import format of the book: kind "csv" or "pdf".
  Uuid Format(const Uuid& book, std::string_view kind);
  // An empty statement import of the account, in review, made by `by`.
  void ImportBatch(const Uuid& book, const Uuid& account, const Uuid& by);
  // A rule that suggests `envelope` for payees matching `pattern`.
  void Rule(const Uuid& book, const std::string& pattern, const Uuid& envelope);

  // The splits of a transaction, by envelope then amount.
  std::vector<SplitRow> Splits(const Uuid& transaction);
  Marks MarksOf(const Uuid& transaction);

  // Plain SQL (see seed::Exec) on the seeded database.
  void Exec(std::string_view sql, std::initializer_list<db::Value> args = {});
  // The one number the statement returns.
  int64_t Count(std::string_view sql, std::initializer_list<db::Value> args = {});
  // The one text the statement returns.
  std::string Text(std::string_view sql, std::initializer_list<db::Value> args = {});

 private:
  struct Services;
  Book household(const std::string& email, bool envelopes);
  Book withEnvelopes(Book b);

  db::Database& db_;
  Options options_;
  platform::Context ctx_ = platform::Context::Background();
  std::unique_ptr<Services> s_;
  int accounts_ = 0;
  int transactions_ = 0;
};

}  // namespace zorv::seed
