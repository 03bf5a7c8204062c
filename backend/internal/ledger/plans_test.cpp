// The plans of the statements behind GET /accounts and /accounts/{id}, PUT
// and DELETE /transactions/{id} on a generated book of 10 000 transactions, on each
// engine: every statement those requests run (with the checks they make on
// the way: initial balance, balances, versions) is explained with its own
// arguments as it runs, and a plan that reads the transactions or their
// splits other than by one row, one account or one transfer fails the test.
// The plans are checked twice: with no planner statistics (as after a bulk
// write) and after ANALYZE. At this size both engines already plan every
// statement on those tables as they do for a book ten times larger.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/core/statistics.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/accounts/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/ledger/api_check_testing.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/transactions/repository.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::ledger {
namespace {

using platform::Uuid;
using testing::Quoted;
using testing::Texts;

// The tables a single-record request must never walk, and the leading index
// columns that narrow them to one row, one account or one transfer.
const std::set<std::string> kWatched = {"transactions", "transaction_envelope_allocations", "enveloped_transactions"};
const std::set<std::string> kNarrow = {"id", "account_id", "transaction_id", "transfer_group_id", "reconciliation_id"};

struct IndexInfo {
  std::string table;
  std::string lead;  // empty for an expression
};

// Every index of the watched tables with its leading column.
std::map<std::string, IndexInfo> Indexes(db::DBTX& db) {
  std::map<std::string, IndexInfo> out;
  const std::string sql =
      db.GetEngine() == db::Engine::SQLite
          ? "SELECT il.name, m.name, COALESCE(ii.name, '') FROM sqlite_master m, pragma_index_list(m.name) il, "
            "pragma_index_info(il.name) ii WHERE m.type = 'table' AND ii.seqno = 0"
          : "SELECT c.relname::text, t.relname::text, COALESCE(a.attname::text, '') FROM pg_index i "
            "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid "
            "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
            "WHERE t.relname IN ('transactions', 'transaction_envelope_allocations', 'enveloped_transactions')";
  db.Query(platform::Context::Background(), db::Statement("-- name: PlanIndexes :many\n" + sql + "\n"), {},
           [&](db::RowReader& r) {
             out[std::string(r.GetText(0))] = {std::string(r.GetText(1)), std::string(r.GetText(2))};
             return true;
           });
  return out;
}

// What the explainer found wrong: the statement, the plan line.
struct Finding {
  std::string statement;
  std::string line;
};

// Explains each statement before running it, on the same handle with the
// same arguments, and keeps the plans that walk a watched table.
class Explainer {
 public:
  Explainer(db::Engine engine, std::map<std::string, IndexInfo> indexes)
      : engine_(engine), indexes_(std::move(indexes)) {}

  void Explain(db::DBTX& on, const db::Statement& st, std::span<const db::Arg> args) {
    const std::string_view text = st.Text();
    const std::string_view sql = text.substr(text.find('\n') + 1);
    names_.insert(std::string(st.Name()));
    const std::string prefix = engine_ == db::Engine::SQLite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ";
    texts_.push_back("-- name: Explain" + std::string(st.Name()) + " :many\n" + prefix + std::string(sql));
    const std::set<std::string> names = tableNames(sql);
    std::vector<std::string> lines;
    on.Query(platform::Context::Background(), db::Statement(texts_.back()), args, [&](db::RowReader& r) {
      lines.emplace_back(r.GetText(engine_ == db::Engine::SQLite ? 3 : 0));
      return true;
    });
    for (const auto& line : lines) {
      if (walks(line, names)) found_.push_back({std::string(st.Name()), line});
    }
  }

  [[nodiscard]] const std::vector<Finding>& Found() const { return found_; }
  [[nodiscard]] const std::set<std::string>& Names() const { return names_; }

 private:
  // The names a plan may give the watched tables in `sql`: their own and their aliases.
  static std::set<std::string> tableNames(std::string_view sql) {
    static const std::regex alias(
        R"(\b(transactions|transaction_envelope_allocations|enveloped_transactions)\b(?:\s+(?:AS\s+)?(\w+))?)",
        std::regex::icase);
    std::set<std::string> out(kWatched.begin(), kWatched.end());
    const std::string s(sql);
    for (std::sregex_iterator it(s.begin(), s.end(), alias), end; it != end; ++it) {
      if ((*it)[2].matched) out.insert((*it)[2].str());
    }
    return out;
  }

  [[nodiscard]] bool wide(const std::string& index) const {
    auto it = indexes_.find(index);
    return it != indexes_.end() && kWatched.contains(it->second.table) && !kNarrow.contains(it->second.lead);
  }

  [[nodiscard]] bool walks(const std::string& line, const std::set<std::string>& names) const {
    std::smatch m;
    if (engine_ == db::Engine::SQLite) {
      static const std::regex scan(R"(^(SCAN|SEARCH) (\w+)(?: USING (?:COVERING )?INDEX (\w+))?)");
      if (!std::regex_search(line, m, scan)) return false;
      if (m[1] == "SCAN") return names.contains(m[2].str());
      return m[3].matched && wide(m[3].str());
    }
    static const std::regex seq(R"(Seq Scan on (\w+))");
    static const std::regex index(R"((?:Index|Index Only) Scan(?: Backward)? using (\w+) on (\w+))");
    static const std::regex bitmap(R"(Bitmap Index Scan on (\w+))");
    if (std::regex_search(line, m, seq)) return kWatched.contains(m[1].str());
    if (std::regex_search(line, m, index) || std::regex_search(line, m, bitmap)) return wide(m[1].str());
    return false;
  }

  db::Engine engine_;
  std::map<std::string, IndexInfo> indexes_;
  std::deque<std::string> texts_;
  std::set<std::string> names_;
  std::vector<Finding> found_;
};

// Every statement run on the handle is explained first (a batch by its first element).
template <class Base>
class Explaining : public Base {
 public:
  Explaining(Base& inner, Explainer& ex) : inner_(inner), ex_(ex) {}
  [[nodiscard]] db::Engine GetEngine() const override { return inner_.GetEngine(); }
  int64_t Exec(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args) override {
    ex_.Explain(inner_, st, args);
    return inner_.Exec(ctx, st, args);
  }
  void Query(const platform::Context& ctx, const db::Statement& st, std::span<const db::Arg> args,
             db::FunctionRef<bool(db::RowReader&)> row) override {
    ex_.Explain(inner_, st, args);
    inner_.Query(ctx, st, args, row);
  }
  void SendBatch(const platform::Context& ctx, const db::Statement& st, std::span<const std::vector<db::Arg>> elements,
                 db::FunctionRef<void(size_t, db::RowReader*, const platform::Error*)> outcome) override {
    if (!elements.empty()) ex_.Explain(inner_, st, elements.front());
    inner_.SendBatch(ctx, st, elements, outcome);
  }

 protected:
  Base& inner_;
  Explainer& ex_;
};

class ExplainingTx final : public Explaining<db::Tx> {
 public:
  ExplainingTx(std::unique_ptr<db::Tx> tx, Explainer& ex) : Explaining(*tx, ex), own_(std::move(tx)) {}
  void Commit() override { own_->Commit(); }
  void Rollback() override { own_->Rollback(); }

 private:
  std::unique_ptr<db::Tx> own_;
};

class ExplainingDatabase final : public Explaining<db::Database> {
 public:
  using Explaining::Explaining;
  std::unique_ptr<db::Tx> Begin(const platform::Context& ctx) override {
    return std::make_unique<ExplainingTx>(inner_.Begin(ctx), ex_);
  }
  std::unique_ptr<db::Tx> BeginRead(const platform::Context& ctx) override {
    return std::make_unique<ExplainingTx>(inner_.BeginRead(ctx), ex_);
  }
  void Ping(const platform::Context& ctx) override { inner_.Ping(ctx); }
  void Close() override { inner_.Close(); }
};

template <class E>
class SingleRecordPlansTest : public dbtest::EngineTest<E> {
 protected:
  // The id of the first transaction of `book` matching `where` (over t), in id order.
  Uuid pick(const GeneratedBook& book, const std::string& where) {
    const auto rows =
        Texts(this->DB(), "SELECT CAST(t.id AS TEXT) FROM transactions t WHERE t.book_id = " + Quoted(book.Book) +
                              " AND " + where + " ORDER BY t.id LIMIT 1");
    if (rows.empty()) throw std::runtime_error("the generated book has no transaction where " + where);
    return *Uuid::Parse(rows.front());
  }

  // GET /accounts and /accounts/{id}, then PUT and DELETE /transactions/{id} of a plain
  // expense, a transfer leg and an income, through the services on an
  // explaining handle; the plans that walk a watched table.
  std::vector<Finding> explainRequests(const GeneratedBook& book, const std::string& round) {
    Explainer ex(E::kEngine, Indexes(this->DB()));
    ExplainingDatabase db(this->DB(), ex);
    accounts::Service accounts(accounts::NewRepository(db));
    envelopes::Service envelopes(envelopes::NewRepository(db), accounts);
    transactions::Service txs(transactions::NewRepository(db), accounts, envelopes, nullptr);

    accounts.List(this->ctx_, book.Book);
    for (const Uuid& account : book.Accounts) accounts.Get(this->ctx_, book.Book, account);

    const std::string open =
        "t.status <> 'reconciled' AND NOT EXISTS (SELECT 1 FROM accounts a WHERE "
        "a.initial_balance_transaction_id = t.id)";
    const std::vector<std::string> kinds = {"t.transfer_group_id IS NULL AND t.amount_cents < 0",
                                            "t.transfer_group_id IS NOT NULL",
                                            "t.transfer_group_id IS NULL AND t.amount_cents > 0"};
    for (const auto& kind : kinds) {
      const Uuid id = pick(book, open + " AND " + kind);
      SCOPED_TRACE(round + ": transaction where " + kind);
      transactions::Transaction t = txs.Get(this->ctx_, book.Book, id);
      transactions::Params p;
      p.Date = t.Date.String();
      p.Payee = t.Payee + " (edited)";
      p.Memo = t.Memo;
      p.AmountCents = t.AmountCents;
      p.Status = t.Status;
      p.Version = t.Version;
      for (const auto& a : t.EnvelopeAllocations.value_or(std::vector<transactions::EnvelopeAllocation>{})) {
        p.Envelopes.push_back({a.EnvelopeID, a.AmountCents});
      }
      const auto updated = txs.Update(this->ctx_, book.Book, id, p);
      // An expense split over the user's envelopes is refused after the checks.
      try {
        txs.Delete(this->ctx_, book.Book, id, updated.Version);
      } catch (const platform::Error& e) {
        if (!e.Is(transactions::ErrEnvelopeAssigned)) throw;
      }
    }
    // Editing the initial balance is refused after the check this test is about.
    const Uuid initial = pick(book, "EXISTS (SELECT 1 FROM accounts a WHERE a.initial_balance_transaction_id = t.id)");
    transactions::Params p;
    p.Date = "2015-01-01";
    p.Payee = "Initial";
    p.AmountCents = 1;
    EXPECT_THROW(txs.Update(this->ctx_, book.Book, initial, p), platform::Error);

    // The paths ran what they are meant to: the account with its balance, the
    // deletability check, the version-checked write and the delete.
    EXPECT_THAT(ex.Names(), ::testing::IsSupersetOf({"GetAccountWithBalance", "ListAccountsWithEnvelopedTransactions",
                                                     "DeleteTransaction"}))
        << round;
    return ex.Found();
  }
};
ZORV_ENGINE_TEST_SUITE(SingleRecordPlansTest);

// One line per statement and plan line, the estimates left out.
std::string Describe(const std::vector<Finding>& found) {
  static const std::regex estimate(R"(\s*\(cost=[^)]*\))");
  std::set<std::string> lines;
  for (const auto& f : found) lines.insert(f.statement + ": " + std::regex_replace(f.line, estimate, ""));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TYPED_TEST(SingleRecordPlansTest, NoStatementWalksTheBookWhereOneRecordIsAsked) {
  if constexpr (TypeParam::kEngine == db::Engine::Postgres) {
    // Without statistics until the test takes them: autovacuum would take
    // them on its own time, in the middle of a slow run.
    for (const char* sql :
         {"-- name: PlanNoAutovacuum :exec\nALTER TABLE transactions SET (autovacuum_enabled = false)\n",
          "-- name: PlanNoAutovacuum :exec\nALTER TABLE transaction_envelope_allocations "
          "SET (autovacuum_enabled = false)\n",
          "-- name: PlanNoAutovacuum :exec\nALTER TABLE accounts SET (autovacuum_enabled = false)\n"}) {
      db::Exec(this->DB(), this->ctx_, db::Statement(sql));
    }
  }
  const GeneratedBook book = GenerateBook(this->DB(), this->ctx_, BookShape{.Seed = 5, .Transactions = 10000});
  ASSERT_GE(book.Transactions, 10000);
  auto found = this->explainRequests(book, "without statistics");
  EXPECT_TRUE(found.empty()) << "without statistics:\n" << Describe(found);
  db::Exec(this->DB(), this->ctx_, db::Statement("-- name: PlanAnalyze :exec\nANALYZE\n"));
  found = this->explainRequests(book, "after ANALYZE");
  EXPECT_TRUE(found.empty()) << "after ANALYZE:\n" << Describe(found);
}

// The statistics are taken once the transactions pass the floor, and again
// only when their number has doubled (or, on SQLite, halved) since.
template <class E>
class PlannerStatisticsTest : public dbtest::EngineTest<E> {};
ZORV_ENGINE_TEST_SUITE(PlannerStatisticsTest);

TYPED_TEST(PlannerStatisticsTest, TakenWhenTheBookOutgrowsThem) {
  db::Database& db = this->DB();
  const bool sqlite = TypeParam::kEngine == db::Engine::SQLite;
  // Left to this test alone: autovacuum would take them on its own time.
  if (!sqlite) {
    db::Exec(
        db, this->ctx_,
        db::Statement("-- name: PlanNoAutovacuum :exec\nALTER TABLE transactions SET (autovacuum_enabled = false)\n"));
  }
  // What the planner knows of the transactions: empty when nothing.
  auto stats = [&] {
    if (!sqlite) {
      const auto rows = Texts(db,
                              "SELECT CAST(CAST(c.reltuples AS bigint) AS text) FROM pg_class c WHERE c.oid = "
                              "'transactions'::regclass AND EXISTS (SELECT 1 FROM pg_stats WHERE tablename = "
                              "'transactions')");
      return rows.empty() ? std::string() : rows.front();
    }
    if (Texts(db, "SELECT name FROM sqlite_master WHERE name = 'sqlite_stat1'").empty()) return std::string();
    const auto rows = Texts(db, "SELECT stat FROM sqlite_stat1 WHERE tbl = 'transactions' AND idx IS NOT NULL LIMIT 1");
    return rows.empty() ? std::string() : rows.front();
  };
  const BookShape shape{.Seed = 2, .Transactions = 600, .Years = 1, .Accounts = 3};
  GenerateBook(db, this->ctx_, shape);
  db::KeepPlannerStatistics(db, this->ctx_);
  EXPECT_EQ(stats(), "") << "a small book is left without statistics";

  GenerateBook(db, this->ctx_, shape);
  db::KeepPlannerStatistics(db, this->ctx_);
  const std::string taken = stats();
  EXPECT_NE(taken, "") << "a book past the floor has statistics";

  GenerateBook(db, this->ctx_, BookShape{.Seed = 3, .Transactions = 100, .Years = 1, .Accounts = 1});
  db::KeepPlannerStatistics(db, this->ctx_);
  EXPECT_EQ(stats(), taken) << "a few more rows leave the statistics as they were";

  GenerateBook(db, this->ctx_, BookShape{.Seed = 4, .Transactions = 2000, .Years = 1, .Accounts = 3});
  db::KeepPlannerStatistics(db, this->ctx_);
  EXPECT_NE(stats(), taken) << "a book more than twice as large has its statistics taken again";
}

}  // namespace
}  // namespace zorv::ledger
