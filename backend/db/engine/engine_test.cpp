// The statement layer on both engines: one typed fixture runs each body on
// SQLite and on PostgreSQL.

#include "db/engine/engine.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <libpq-fe.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/core/query.hpp"
#include "db/testdata_pg/fs.hpp"
#include "db/testdata_sqlite/fs.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/fulldisk.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"

namespace zorv::db {

using namespace platform;  // NOLINT: the tests use many of its names
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---- records shared by both engines ----

struct Item {
  Uuid ID;
  Uuid BookID;
  std::string Name;
  int64_t AmountCents = 0;
  int32_t Version = 0;
  std::optional<std::string> Note{};
  std::optional<Date> DueDate{};
  std::optional<Timestamp> PaidAt{};
  bool Done = false;
  std::optional<bool> Flag{};
  std::optional<int32_t> Position{};
  std::optional<db::Bytes> Picture{};
  std::optional<Uuid> RefID{};
  std::optional<double> Ratio{};
  Timestamp CreatedAt;
};
BOOST_DESCRIBE_STRUCT(Item, (),
                      (ID, BookID, Name, AmountCents, Version, Note, DueDate, PaidAt, Done, Flag, Position, Picture,
                       RefID, Ratio, CreatedAt))

struct CreateBookParams {
  Uuid ID;
  std::optional<std::string> Name{};
};
BOOST_DESCRIBE_STRUCT(CreateBookParams, (), (ID, Name))

struct CreateItemParams {
  Uuid ID;
  Uuid BookID;
  std::string Name;
  int64_t AmountCents = 1;
  std::optional<std::string> Note{};
  std::optional<Date> DueDate{};
  std::optional<Timestamp> PaidAt{};
  std::optional<bool> Flag{};
  std::optional<int32_t> Position{};
  std::optional<db::Bytes> Picture{};
  std::optional<Uuid> RefID{};
  std::optional<double> Ratio{};
};
BOOST_DESCRIBE_STRUCT(CreateItemParams, (),
                      (ID, BookID, Name, AmountCents, Note, DueDate, PaidAt, Flag, Position, Picture, RefID, Ratio))

struct GetItemParams {
  Uuid ID;
  Uuid BookID;
};
BOOST_DESCRIBE_STRUCT(GetItemParams, (), (ID, BookID))

struct RepriceItemParams {
  Uuid ID;
  std::string Name;
  int64_t AmountCents = 0;
};
BOOST_DESCRIBE_STRUCT(RepriceItemParams, (), (ID, Name, AmountCents))

struct DeleteItemParams {
  Uuid ID;
  Uuid BookID;
  int32_t Version = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteItemParams, (), (ID, BookID, Version))

struct ListItemsByIDsParams {
  Uuid BookID;
  std::vector<Uuid> Ids;
};
BOOST_DESCRIBE_STRUCT(ListItemsByIDsParams, (), (BookID, Ids))

struct ItemIDOnly {
  Uuid ID;
};
BOOST_DESCRIBE_STRUCT(ItemIDOnly, (), (ID))

struct RawTimeParams {
  Uuid ID;
  Uuid BookID;
  std::string Name;
  int64_t AmountCents = 0;
  Timestamp PaidAt;
};
BOOST_DESCRIBE_STRUCT(RawTimeParams, (), (ID, BookID, Name, AmountCents, PaidAt))

struct CountNamedParams {
  Uuid BookID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CountNamedParams, (), (BookID, Name))

struct BookNameParams {
  Uuid ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(BookNameParams, (), (ID, Name))

// For positional placeholders, which take each value once.
struct BookNameTwiceParams {
  Uuid ID;
  std::string Name;
  std::string Again;
};
BOOST_DESCRIBE_STRUCT(BookNameTwiceParams, (), (ID, Name, Again))

struct ItemNameRow {
  std::string Name;
  std::string PaidAtText;
};
BOOST_DESCRIBE_STRUCT(ItemNameRow, (), (Name, PaidAtText))

// ---- the statements of each engine ----

struct PgStatements {
  static constexpr db::Statement kCreateBook{
      "-- name: CreateBook :exec\nINSERT INTO books (id, name) VALUES ($1, $2)\n"};
  static constexpr db::Statement kCreateItem{
      "-- name: CreateItem :one\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\nRETURNING *\n"};
  static constexpr db::Statement kCreateItemBatch{
      "-- name: CreateItemBatch :batchone\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\nRETURNING *\n"};
  static constexpr db::Statement kInsertItemBatch{
      "-- name: InsertItemBatch :batchexec\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)\n"};
  static constexpr db::Statement kGetItem{
      "-- name: GetItem :one\nSELECT * FROM items WHERE id = $1 AND book_id = $2\n"};
  static constexpr db::Statement kListItems{
      "-- name: ListItems :many\nSELECT * FROM items WHERE book_id = $1 ORDER BY name\n"};
  static constexpr db::Statement kDeleteItem{
      "-- name: DeleteItem :execrows\nDELETE FROM items WHERE id = $1 AND book_id = $2 AND version = $3\n"};
  static constexpr db::Statement kMinDueDate{
      "-- name: MinDueDate :one\nSELECT MIN(due_date)::date FROM items WHERE book_id = $1\n"};
  static constexpr db::Statement kListItemsByIDs{
      "-- name: ListItemsByIDs :many\nSELECT * FROM items WHERE book_id = $1 AND id = ANY($2::uuid[]) ORDER BY name\n"};
  static constexpr db::Statement kSumByIDs{
      "-- name: SumByIDs :one\nSELECT COALESCE(SUM(amount_cents), 0)::bigint FROM items WHERE id = ANY($1::uuid[])\n"};
  static constexpr db::Statement kCountItems{"-- name: CountItems :one\nSELECT count(*) FROM items\n"};
  static constexpr db::Statement kSlow{"-- name: Slow :exec\nSELECT pg_sleep(30)\n"};
};

struct SQLiteStatements {
  static constexpr db::Statement kCreateBook{"-- name: CreateBook :exec\nINSERT INTO books (id, name) VALUES (?, ?)\n"};
  static constexpr db::Statement kCreateItem{
      "-- name: CreateItem :one\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\nRETURNING *\n"};
  static constexpr db::Statement kCreateItemBatch{
      "-- name: CreateItemBatch :batchone\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\nRETURNING *\n"};
  static constexpr db::Statement kInsertItemBatch{
      "-- name: InsertItemBatch :batchexec\n"
      "INSERT INTO items (id, book_id, name, amount_cents, note, due_date, paid_at, flag, position, picture, ref_id, "
      "ratio)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"};
  static constexpr db::Statement kGetItem{"-- name: GetItem :one\nSELECT * FROM items WHERE id = ? AND book_id = ?\n"};
  static constexpr db::Statement kListItems{
      "-- name: ListItems :many\nSELECT * FROM items WHERE book_id = ? ORDER BY name\n"};
  static constexpr db::Statement kDeleteItem{
      "-- name: DeleteItem :execrows\nDELETE FROM items WHERE id = ? AND book_id = ? AND version = ?\n"};
  static constexpr db::Statement kMinDueDate{
      "-- name: MinDueDate :one\nSELECT MIN(due_date) FROM items WHERE book_id = ?\n"};
  static constexpr db::Statement kListItemsByIDs{
      "-- name: ListItemsByIDs :many\nSELECT * FROM items WHERE book_id = ? AND id IN (/*SLICE:ids*/?) ORDER BY "
      "name\n"};
  static constexpr db::Statement kSumByIDs{
      "-- name: SumByIDs :one\n"
      "SELECT CAST(COALESCE(SUM(amount_cents), 0) AS INTEGER) FROM items WHERE id IN (/*SLICE:ids*/?)\n"};
  static constexpr db::Statement kCountItems{"-- name: CountItems :one\nSELECT count(*) FROM items\n"};
  static constexpr db::Statement kCountBooks{"-- name: CountBooks :one\nSELECT count(*) FROM books\n"};
  static constexpr db::Statement kSlow{
      "-- name: Slow :exec\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c\n"};
};

// ---- the two engines ----

template <db::Engine>
struct StatementsOf;
template <>
struct StatementsOf<db::Engine::Postgres> : PgStatements {};
template <>
struct StatementsOf<db::Engine::SQLite> : SQLiteStatements {};

// The test series of db/core/testdata on each engine.
dbtest::Series TestSeries() { return {db::testdata_pg::FS(), db::testdata_sqlite::FS()}; }

template <class E>
class DbLayerTest : public dbtest::EngineTest<E> {
 protected:
  using S = StatementsOf<E::kEngine>;

  dbtest::Series Migrations() const override { return TestSeries(); }
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    db_ = &this->DB();
    book_ = NewBook("first");
    other_book_ = NewBook("second");
  }

  Uuid NewBook(const std::string& name) {
    Uuid id = Uuid::New();
    db::Exec(*db_, this->ctx_, S::kCreateBook, CreateBookParams{id, name});
    return id;
  }
  Item NewItem(std::string name, int64_t amount = 100) {
    return db::One<Item>(
        *db_, this->ctx_, S::kCreateItem,
        CreateItemParams{.ID = Uuid::New(), .BookID = book_, .Name = std::move(name), .AmountCents = amount});
  }
  CreateItemParams Params(std::string name, int64_t amount = 100) {
    return CreateItemParams{.ID = Uuid::New(), .BookID = book_, .Name = std::move(name), .AmountCents = amount};
  }

  db::Database* db_ = nullptr;
  Uuid book_, other_book_;
};
ZORV_ENGINE_TEST_SUITE(DbLayerTest);

TYPED_TEST(DbLayerTest, OneManyAndNoRows) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  EXPECT_TRUE(db::Many<Item>(db, this->ctx_, S::kListItems, this->book_).empty());

  Item b = this->NewItem("b");
  Item a = this->NewItem("a");
  auto got = db::Many<Item>(db, this->ctx_, S::kListItems, this->book_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, a.ID);
  EXPECT_EQ(got[1].Name, "b");
  EXPECT_EQ(got[1].Version, 1);

  EXPECT_EQ(db::One<Item>(db, this->ctx_, S::kGetItem, GetItemParams{b.ID, this->book_}).Name, "b");
  // A row of another book is as missing as a row that does not exist.
  for (auto p : {GetItemParams{b.ID, this->other_book_}, GetItemParams{Uuid::New(), this->book_}}) {
    try {
      db::One<Item>(db, this->ctx_, S::kGetItem, p);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(db::IsNoRows(e)) << e.Message();
      EXPECT_EQ(db::KindOf(e), db::ErrorKind::NoRows);
    }
  }
}

TYPED_TEST(DbLayerTest, ExecRowsCountsOnlyMatchingVersion) {
  using S = typename TestFixture::S;
  Item it = this->NewItem("x");
  EXPECT_EQ(db::ExecRows(*this->db_, this->ctx_, S::kDeleteItem, DeleteItemParams{it.ID, this->book_, 2}), 0);
  EXPECT_EQ(db::ExecRows(*this->db_, this->ctx_, S::kDeleteItem, DeleteItemParams{it.ID, this->book_, 1}), 1);
  EXPECT_EQ(db::ExecRows(*this->db_, this->ctx_, S::kDeleteItem, DeleteItemParams{it.ID, this->book_, 1}), 0);
}

TYPED_TEST(DbLayerTest, ValuesAndNullsRoundTrip) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  // Every optional absent: NULL in, NULL out.
  Item empty = this->NewItem("empty");
  EXPECT_FALSE(empty.Note || empty.DueDate || empty.PaidAt || empty.Flag || empty.Position || empty.Picture ||
               empty.RefID || empty.Ratio);
  EXPECT_FALSE(empty.Done);

  // Every optional present, with values at the edges of their forms.
  CreateItemParams p = this->Params("full", -9'007'199'254'740'993);
  p.Note = "quote ' and \"double\", semicolon; \u00e9";
  p.DueDate = Date::Parse("1999-12-31");
  p.PaidAt = Timestamp::ParseRFC3339("2024-03-05T09:05:03.007Z");
  p.Flag = false;
  p.Position = -2147483647 - 1;
  p.Picture = db::Bytes{0x00, 0xff, 0x5c, 0x27, 0x00};
  p.RefID = Uuid::New();
  p.Ratio = 0.1;
  db::One<Item>(db, this->ctx_, S::kCreateItem, p);
  Item got = db::One<Item>(db, this->ctx_, S::kGetItem, GetItemParams{p.ID, this->book_});
  EXPECT_EQ(got.AmountCents, p.AmountCents);
  EXPECT_EQ(got.Note, p.Note);
  EXPECT_EQ(got.DueDate, p.DueDate);
  EXPECT_EQ(got.PaidAt, p.PaidAt);
  EXPECT_EQ(got.Flag, std::optional<bool>(false));
  EXPECT_EQ(got.Position, p.Position);
  EXPECT_EQ(got.Picture, p.Picture);
  EXPECT_EQ(got.RefID, p.RefID);
  EXPECT_EQ(got.Ratio, p.Ratio);
  EXPECT_LT(std::chrono::abs(Timestamp::Now() - got.CreatedAt), std::chrono::minutes(5));

  // An empty byte string is not NULL.
  CreateItemParams e = this->Params("empty bytes");
  e.Picture = db::Bytes{};
  Item eb = db::One<Item>(db, this->ctx_, S::kCreateItem, e);
  ASSERT_TRUE(eb.Picture.has_value());
  EXPECT_TRUE(eb.Picture->empty());
}

TYPED_TEST(DbLayerTest, MinDateOverNoRowsIsAbsent) {
  using S = typename TestFixture::S;
  EXPECT_EQ(db::One<std::optional<Date>>(*this->db_, this->ctx_, S::kMinDueDate, this->book_), std::nullopt);
  CreateItemParams p = this->Params("dated");
  p.DueDate = Date::Parse("2024-02-29");
  db::One<Item>(*this->db_, this->ctx_, S::kCreateItem, p);
  EXPECT_EQ(db::One<std::optional<Date>>(*this->db_, this->ctx_, S::kMinDueDate, this->book_), p.DueDate);
}

TYPED_TEST(DbLayerTest, ListParameters) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  Item a = this->NewItem("a", 5), b = this->NewItem("b", 7), c = this->NewItem("c", 11);
  struct Case {
    std::vector<Uuid> ids;
    int64_t sum;
  } cases[] = {{{}, 0}, {{b.ID}, 7}, {{a.ID, c.ID, Uuid::New()}, 16}, {{a.ID, b.ID, c.ID}, 23}};
  for (const auto& tc : cases) {
    EXPECT_EQ(db::One<int64_t>(db, this->ctx_, S::kSumByIDs, tc.ids), tc.sum) << tc.ids.size();
    auto rows = db::Many<Item>(db, this->ctx_, S::kListItemsByIDs, ListItemsByIDsParams{this->book_, tc.ids});
    int64_t sum = 0;
    for (const auto& r : rows) sum += r.AmountCents;
    EXPECT_EQ(sum, tc.sum);
    // The parameter before the list still binds: another book sees nothing.
    EXPECT_TRUE(
        db::Many<Item>(db, this->ctx_, S::kListItemsByIDs, ListItemsByIDsParams{this->other_book_, tc.ids}).empty());
  }
}

TYPED_TEST(DbLayerTest, ConstraintFailuresAreSortedIntoKinds) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  struct Case {
    const char* what;
    std::function<void()> run;
    db::ErrorKind kind;
  } cases[] = {
      {"unique",
       [&] {
         db::Exec(db, this->ctx_, S::kCreateBook, CreateBookParams{Uuid::New(), "first"});
       },
       db::ErrorKind::Unique},
      {"primary key",
       [&] {
         db::Exec(db, this->ctx_, S::kCreateBook, CreateBookParams{this->book_, "third"});
       },
       db::ErrorKind::Unique},
      {"not null",
       [&] {
         db::Exec(db, this->ctx_, S::kCreateBook, CreateBookParams{Uuid::New(), std::nullopt});
       },
       db::ErrorKind::NotNull},
      {"check", [&] { this->NewItem("zero", 0); }, db::ErrorKind::Check},
      {"foreign key",
       [&] {
         auto p = this->Params("orphan");
         p.BookID = Uuid::New();
         db::One<Item>(db, this->ctx_, S::kCreateItem, p);
       },
       db::ErrorKind::ForeignKey},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(db::KindOf(e), c.kind) << c.what << ": " << e.Message();
      EXPECT_EQ(db::IsUniqueViolation(e), c.kind == db::ErrorKind::Unique) << c.what;
      // The kind survives the words a repository adds.
      EXPECT_EQ(db::KindOf(e.Wrap("create book")), c.kind) << c.what;
    }
  }
}

TYPED_TEST(DbLayerTest, BatchReportsEveryElementInOrder) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  int calls = 0;
  db::BatchOne<Item>(db, this->ctx_, S::kCreateItemBatch, std::vector<CreateItemParams>{})
      .QueryRow([&](int, Item&, const Error*) { ++calls; });
  db::BatchExec(db, this->ctx_, S::kInsertItemBatch, std::vector<CreateItemParams>{}).Exec([&](int, const Error*) {
    ++calls;
  });
  {
    auto tx = db.Begin(this->ctx_);  // inside a transaction too
    db::BatchExec(*tx, this->ctx_, S::kInsertItemBatch, std::vector<CreateItemParams>{}).Exec([&](int, const Error*) {
      ++calls;
    });
    tx->Commit();
  }
  EXPECT_EQ(calls, 0);

  // The third element breaks the check constraint; the others still run.
  std::vector<CreateItemParams> items;
  for (int64_t amount : {1, 2, 0, 4, 5}) items.push_back(this->Params("n" + std::to_string(amount), amount));
  std::vector<int> seen;
  db::BatchOne<Item>(db, this->ctx_, S::kCreateItemBatch, items).QueryRow([&](int i, Item& row, const Error* err) {
    seen.push_back(i);
    if (i == 2) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(db::KindOf(*err), db::ErrorKind::Check);
    } else {
      ASSERT_EQ(err, nullptr) << i << ": " << err->Message();
      EXPECT_EQ(row.ID, items[i].ID);
      EXPECT_EQ(row.AmountCents, items[i].AmountCents);
    }
  });
  EXPECT_THAT(seen, ::testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(db::Many<Item>(db, this->ctx_, S::kListItems, this->book_).size(), 4u);

  // batchexec inside a transaction: a duplicate id fails alone in the walk;
  // the caller rolls back.
  auto tx = db.Begin(this->ctx_);
  std::vector<CreateItemParams> more = {this->Params("m1"), items[0], this->Params("m3")};
  seen.clear();
  std::vector<bool> failed;
  db::BatchExec(*tx, this->ctx_, S::kInsertItemBatch, more).Exec([&](int i, const Error* err) {
    seen.push_back(i);
    failed.push_back(err != nullptr);
  });
  EXPECT_THAT(seen, ::testing::ElementsAre(0, 1, 2));
  // On PostgreSQL the failure aborts the transaction, so the element after it fails too.
  EXPECT_THAT(failed, ::testing::ElementsAre(false, true, TypeParam::kEngine == db::Engine::Postgres));
  tx->Rollback();
  EXPECT_EQ(db::Many<Item>(db, this->ctx_, S::kListItems, this->book_).size(), 4u);

  // A walk without a callback still consumes every result.
  db::BatchExec(db, this->ctx_, S::kInsertItemBatch, std::vector<CreateItemParams>{this->Params("z")}).Exec(nullptr);
  EXPECT_EQ(db::Many<Item>(db, this->ctx_, S::kListItems, this->book_).size(), 5u);
}

TYPED_TEST(DbLayerTest, LargeBatchCompletes) {
  // Enough elements that the server's answers fill the socket while the
  // statements are still going out.
  using S = typename TestFixture::S;
  std::vector<CreateItemParams> items;
  for (int i = 0; i < 20000; ++i) {
    auto p = this->Params("item " + std::to_string(i), i + 1);
    p.Note = std::string(200, 'n');
    items.push_back(std::move(p));
  }
  auto tx = this->db_->Begin(this->ctx_);
  int ok = 0, next = 0;
  db::BatchOne<Item>(*tx, this->ctx_, S::kCreateItemBatch, items).QueryRow([&](int i, Item& row, const Error* err) {
    EXPECT_EQ(i, next++);
    if (!err && row.AmountCents == i + 1) ++ok;
  });
  tx->Commit();
  EXPECT_EQ(ok, 20000);
  EXPECT_EQ(db::One<int64_t>(*this->db_, this->ctx_, S::kCountItems), 20000);
}

TYPED_TEST(DbLayerTest, LongBatchWritesEveryValueAndFailsOnlyTheBadElement) {
  // More elements than SQLite writes per statement, in large and small
  // statements and row by row: each value of each row arrives, and a broken
  // element in the middle of a run fails alone.
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  std::vector<CreateItemParams> items;
  for (int i = 0; i < 1500; ++i) {
    auto p = this->Params("item " + std::to_string(1000 + i), i + 1);
    if (i % 2 == 0) p.Note = "note " + std::to_string(i);
    if (i % 3 == 0) p.DueDate = Date::FromYMD(2024, 1 + i % 12, 1 + i % 28);
    if (i % 5 == 0) p.PaidAt = Timestamp{1'700'000'000'000'000LL + i * 1000};
    if (i % 7 == 0) p.Picture = db::Bytes{static_cast<uint8_t>(i), 0, 255};
    if (i % 4 == 0) p.RefID = Uuid::New();
    p.Flag = i % 2 == 1;
    items.push_back(std::move(p));
  }
  const std::set<size_t> broken = {130, 1400, 1495};
  for (size_t i : broken) items[i].AmountCents = 0;  // breaks the check constraint
  std::vector<int> failed;
  int calls = 0;
  db::BatchExec(db, this->ctx_, S::kInsertItemBatch, items).Exec([&](int i, const Error* err) {
    EXPECT_EQ(i, calls++);
    if (err) failed.push_back(i);
  });
  EXPECT_EQ(calls, 1500);
  EXPECT_THAT(failed, ::testing::ElementsAre(130, 1400, 1495));
  const auto rows = db::Many<Item>(db, this->ctx_, S::kListItems, this->book_);
  ASSERT_EQ(rows.size(), 1497u);
  for (size_t k = 0, i = 0; k < rows.size(); ++k, ++i) {
    while (broken.contains(i)) ++i;
    const auto& want = items[i];
    const auto& got = rows[k];
    EXPECT_EQ(got.ID, want.ID) << i;
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.AmountCents, want.AmountCents);
    EXPECT_EQ(got.Note, want.Note);
    EXPECT_EQ(got.DueDate, want.DueDate);
    EXPECT_EQ(got.PaidAt, want.PaidAt);
    EXPECT_EQ(got.Picture, want.Picture);
    EXPECT_EQ(got.RefID, want.RefID);
    EXPECT_EQ(got.Flag, want.Flag);
  }
}

TYPED_TEST(DbLayerTest, TransactionsCommitAndRollBack) {
  using S = typename TestFixture::S;
  auto& db = *this->db_;
  {
    auto tx = db.Begin(this->ctx_);
    db::One<Item>(*tx, this->ctx_, S::kCreateItem, this->Params("kept"));
    tx->Commit();
    tx->Rollback();  // after a commit: nothing
  }
  {
    auto tx = db.Begin(this->ctx_);
    db::One<Item>(*tx, this->ctx_, S::kCreateItem, this->Params("dropped"));
    // Destroyed open: rolled back.
  }
  {
    // A failed statement leaves the transaction to the caller; a commit
    // then does not report success.
    auto tx = db.Begin(this->ctx_);
    db::One<Item>(*tx, this->ctx_, S::kCreateItem, this->Params("lost"));
    if constexpr (TypeParam::kEngine == db::Engine::Postgres) {
      // Outside the transaction (on SQLite the open write transaction holds
      // the write lock, so another writer would only wait and fail as busy).
      EXPECT_THAT([&] { this->NewItem("zero", 0); }, dbtest::ThrowsCode(ErrCheckViolation));
    }
    EXPECT_THAT([&] { db::One<Item>(*tx, this->ctx_, S::kCreateItem, this->Params("bad", 0)); },
                dbtest::ThrowsCode(ErrCheckViolation));
    if constexpr (TypeParam::kEngine == db::Engine::Postgres) {
      EXPECT_THAT([&] { tx->Commit(); }, dbtest::ThrowsCode(ErrDatabase));
    } else {
      tx->Rollback();
    }
  }
  auto rows = db::Many<Item>(db, this->ctx_, S::kListItems, this->book_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "kept");
}

TYPED_TEST(DbLayerTest, CancelledStatementStops) {
  using S = typename TestFixture::S;
  struct Case {
    const char* what;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& c : cases) {
    Context ctx = c.deadline ? this->ctx_.WithTimeout(200ms) : this->ctx_.WithCancel();
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.Cancel();
      });
    }
    try {
      db::Exec(*this->db_, ctx, S::kSlow);
      ADD_FAILURE() << c.what << ": the statement ran to its end";
    } catch (const Error& e) {
      EXPECT_EQ(db::KindOf(e), db::ErrorKind::Cancelled) << c.what << ": " << e.Message();
      EXPECT_TRUE(e.Is(c.deadline ? ErrDeadlineExceeded : ErrCanceled)) << c.what << ": " << e.Message();
    }
  }
  // The handle still works afterwards, and a context already done stops before running.
  EXPECT_NO_THROW(this->NewItem("after"));
  Context done = this->ctx_.WithCancel();
  done.Cancel();
  try {
    db::Many<Item>(*this->db_, done, S::kListItems, this->book_);
    ADD_FAILURE() << "ran with a cancelled context";
  } catch (const Error& e) {
    EXPECT_EQ(db::KindOf(e), db::ErrorKind::Cancelled);
  }
}

TYPED_TEST(DbLayerTest, ConcurrentWritersThroughThePool) {
  using S = typename TestFixture::S;
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          try {
            if (r % 2 == 0) {
              this->NewItem(fmt::format("t{}r{}", t, r));
            } else {
              // Read, then write, in one transaction.
              auto tx = this->db_->Begin(this->ctx_);
              db::One<int64_t>(*tx, this->ctx_, S::kCountItems);
              db::One<Item>(*tx, this->ctx_, S::kCreateItem, this->Params(fmt::format("t{}r{}", t, r)));
              tx->Commit();
            }
          } catch (const Error& e) {
            std::lock_guard lock(mu);
            if (failures++ == 0) first_failure = e.Message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(db::One<int64_t>(*this->db_, this->ctx_, S::kCountItems), kThreads * kRounds);
}

TYPED_TEST(DbLayerTest, RecordsMustMatchTheResultColumns) {
  using S = typename TestFixture::S;
  // A record missing a result column, or asking for one the result lacks, is
  // refused rather than filled wrongly.
  Item it = this->NewItem("x");
  for (auto run : std::vector<std::function<void()>>{
           [&] { db::Many<ItemNameRow>(*this->db_, this->ctx_, S::kListItems, this->book_); },
           [&] { db::Many<ItemIDOnly>(*this->db_, this->ctx_, S::kListItems, this->book_); },
           [&] {
             db::One<int64_t>(*this->db_, this->ctx_, S::kGetItem, GetItemParams{it.ID, this->book_});
           },
           [&] {
             db::Many<Item>(*this->db_, this->ctx_, S::kGetItem, GetItemParams{it.ID, this->book_});
           },
       }) {
    try {
      run();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(db::KindOf(e), db::ErrorKind::Other) << e.Message();
    }
  }
}

// A quiet server gets back what the connections of a busy spell held: asked,
// a handle closes those idle past its limit (nothing else would, as no
// connection is given back) and keeps the others.
TYPED_TEST(DbLayerTest, IdleConnectionsPastTheirLimitAreClosedWhenAsked) {
  auto open = [&](std::chrono::milliseconds limit) -> std::unique_ptr<db::Database> {
    if (TypeParam::kEngine == db::Engine::SQLite) {
      return std::make_unique<SQLiteDB>(this->tdb_->Target(), SQLiteOptions{.max_idle_time = limit});
    }
    return this->tdb_->Open("pool_max_conn_idle_time=" + std::to_string(limit.count()) + "ms");
  };
  auto stats = [](db::Database& d) {
    if (auto* pg = dynamic_cast<PgPool*>(&d)) return pg->Stats();
    return dynamic_cast<SQLiteDB&>(d).Stats();
  };
  constexpr db::Statement kOne{"-- name: One :one\nSELECT 1\n"};
  auto kept = open(std::chrono::hours(1));
  auto quick = open(1s);
  for (db::Database* d : {kept.get(), quick.get()}) {
    auto tx = d->BeginRead(this->ctx_);  // two connections at once
    EXPECT_EQ(db::One<int64_t>(*d, this->ctx_, kOne), 1);
  }
  std::this_thread::sleep_for(1500ms);  // past the quick handle's limit
  EXPECT_EQ(stats(*quick).open, 2);  // nothing closed them on its own
  db::CloseIdle(*quick);
  db::CloseIdle(*kept);
  EXPECT_EQ(stats(*quick).open, 0);
  EXPECT_EQ(stats(*kept).open, 2);
  EXPECT_EQ(db::One<int64_t>(*quick, this->ctx_, kOne), 1);  // and opens anew
}

// ---- engine-specific behaviour ----

class SQLiteTest : public ::testing::Test {
 protected:
  std::unique_ptr<dbtest::TestDatabase> tdb_ = dbtest::TestDatabase::Create(db::Engine::SQLite, TestSeries());
  db::Database* db_ = &tdb_->DB();
  Context ctx_ = Context::Background();
};

TEST_F(SQLiteTest, ConnectionsCarryThePragmas) {
  struct Row {
    std::string JournalMode;
  };
  constexpr db::Statement kPragmas{
      "-- name: Pragmas :one\n"
      "SELECT (SELECT * FROM pragma_busy_timeout) * 10 + (SELECT * FROM pragma_foreign_keys) "
      "AS code\n"};
  constexpr db::Statement kJournal{"-- name: Journal :one\nSELECT journal_mode FROM pragma_journal_mode\n"};
  constexpr db::Statement kSync{"-- name: Sync :one\nSELECT synchronous FROM pragma_synchronous\n"};
  constexpr db::Statement kTemp{"-- name: Temp :one\nSELECT temp_store FROM pragma_temp_store\n"};
  // Several connections at once: each sets every pragma.
  auto t1 = db_->Begin(ctx_);
  auto t2 = std::thread([&] {
    EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kPragmas), 50001);
    EXPECT_EQ(db::One<std::string>(*db_, ctx_, kJournal), "wal");
    EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kSync), 1);  // NORMAL
    EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kTemp), 2);  // MEMORY
  });
  t2.join();
  EXPECT_EQ(db::One<int64_t>(*t1, ctx_, kPragmas), 50001);
  t1->Commit();

  // The migration handle sets the busy timeout only.
  SQLiteDB mig(tdb_->Target(), SQLiteOptions{.full_pragmas = false, .max_idle = 1});
  EXPECT_EQ(db::One<int64_t>(mig, ctx_, kPragmas), 50000);
}

TEST_F(SQLiteTest, ALargeBatchHasALargerPageCacheUntilItsConnectionGoesBack) {
  constexpr db::Statement kCache{"-- name: Cache :one\nSELECT cache_size FROM pragma_cache_size\n"};
  const int64_t before = db::One<int64_t>(*db_, ctx_, kCache);
  const Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  std::vector<CreateItemParams> items;
  for (int i = 0; i < 1500; ++i) items.push_back(CreateItemParams{Uuid::New(), book, "n" + std::to_string(i)});
  auto tx = db_->Begin(ctx_);
  db::BatchExec(*tx, ctx_, SQLiteStatements::kInsertItemBatch, items).Exec(nullptr);
  EXPECT_LT(db::One<int64_t>(*tx, ctx_, kCache), before);  // negative: KiB, so larger
  tx->Commit();
  tx.reset();
  // Used one at a time, the pool has one connection: the one the transaction had.
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kCache), before);
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountItems), 1500);
}

TEST_F(SQLiteTest, TheWALIsCopiedBackIntoTheFileAfterALargeCommit) {
  // A commit of more than a thousand pages leaves its pages in the WAL; they
  // reach the database file (which then holds every page) without any
  // further write. A handle closed while they are copied loses nothing.
  constexpr db::Statement kPages{
      "-- name: Pages :one\nSELECT page_count * page_size FROM pragma_page_count, "
      "pragma_page_size\n"};
  const std::string path = tdb_->Target();
  const Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  std::vector<CreateItemParams> items;
  for (int i = 0; i < 6000; ++i) {
    items.push_back(CreateItemParams{Uuid::New(), book, "item " + std::to_string(i), 1, std::string(1000, 'n')});
  }
  for (bool closeAtOnce : {false, true}) {
    SCOPED_TRACE(closeAtOnce ? "closed at once" : "left open");
    SQLiteDB db(path, SQLiteOptions{});
    for (auto& item : items) item.ID = Uuid::New();
    auto tx = db.Begin(ctx_);
    db::BatchExec(*tx, ctx_, SQLiteStatements::kInsertItemBatch, items).Exec(nullptr);
    tx->Commit();
    tx.reset();
    if (!closeAtOnce) {
      const auto want = static_cast<uintmax_t>(db::One<int64_t>(db, ctx_, kPages));
      EXPECT_TRUE(platform::testing::WaitUntil([&] { return std::filesystem::file_size(path) >= want; }))
          << "the WAL was not copied back: the file has " << std::filesystem::file_size(path) << " of " << want
          << " bytes";
    }
    db.Close();
  }
  SQLiteDB reopened(path, SQLiteOptions{});
  EXPECT_EQ(db::One<int64_t>(reopened, ctx_, SQLiteStatements::kCountItems), 12000);
}

TEST_F(SQLiteTest, UnderSteadyWritesTheWALStartsOverAndIsCutBack) {
  // Small commits one after another, as a busy server makes them, while a
  // reader holds its snapshot: the WAL grows meanwhile. Once the reader has
  // gone, the WAL is copied back and starts over beside the writes, and its
  // file is cut back, long before it grows to the size at which a commit
  // would copy it back itself (256 MB).
  const std::string wal = tdb_->Target() + "-wal";
  const Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  const std::string note(30000, 'n');  // eight pages or so a commit
  auto size = [&] {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  int written = 0;
  auto write = [&] {
    db::BatchExec(*db_, ctx_, SQLiteStatements::kInsertItemBatch,
                  std::vector<CreateItemParams>{{Uuid::New(), book, "item " + std::to_string(++written), 1, note}})
        .Exec(nullptr);
  };
  constexpr std::uintmax_t kGrown = 40 << 20;
  {
    SQLiteDB other(tdb_->Target(), SQLiteOptions{});
    auto reader = other.BeginRead(ctx_);
    EXPECT_EQ(db::One<int64_t>(*reader, ctx_, SQLiteStatements::kCountItems), 0);
    while (size() < kGrown && written < 4000) write();
    ASSERT_GE(size(), kGrown);
  }
  std::uintmax_t most = size();
  bool cut = false;
  for (int i = 0; i < 4000 && !cut; ++i) {
    write();
    cut = size() < most;
    most = std::max(most, size());
  }
  EXPECT_TRUE(cut) << "the WAL grew to " << most << " bytes and was never cut back";
  EXPECT_LT(most, std::uintmax_t{128} << 20);
}

TEST_F(SQLiteTest, UpdatesFromARowOfValuesChangeEachRowAndFailOnlyTheBadElement) {
  // Enough elements for large and small statements and a remainder.
  constexpr db::Statement kReprice{
      "-- name: Reprice :batchexec\n"
      "UPDATE items SET name = v.column2, amount_cents = v.column3\n"
      "FROM (VALUES (?1, ?2, ?3)) AS v WHERE items.id = v.column1\n"};
  const Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  std::vector<CreateItemParams> items;
  std::vector<RepriceItemParams> prices;
  const std::set<size_t> broken = {130, 1400, 1495};
  for (int i = 0; i < 1500; ++i) {
    items.push_back(CreateItemParams{Uuid::New(), book, "item " + std::to_string(1000 + i)});
    prices.push_back({items.back().ID, "new " + std::to_string(1000 + i), broken.contains(i) ? 0 : i + 2});
  }
  db::BatchExec(*db_, ctx_, SQLiteStatements::kInsertItemBatch, items).Exec(nullptr);
  auto tx = db_->Begin(ctx_);
  std::vector<int> failed;
  db::BatchExec(*tx, ctx_, kReprice, prices).Exec([&](int i, const Error* err) {
    if (err) failed.push_back(i);
  });
  tx->Commit();
  EXPECT_THAT(failed, ::testing::ElementsAre(130, 1400, 1495));
  const auto rows = db::Many<Item>(*db_, ctx_, SQLiteStatements::kListItems, book);
  ASSERT_EQ(rows.size(), 1500u);
  std::map<Uuid, const Item*> byID;
  for (const auto& r : rows) byID[r.ID] = &r;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& got = *byID.at(items[i].ID);
    if (broken.contains(i)) {
      EXPECT_EQ(got.Name, items[i].Name);
      EXPECT_EQ(got.AmountCents, 1);
    } else {
      EXPECT_EQ(got.Name, prices[i].Name) << i;
      EXPECT_EQ(got.AmountCents, prices[i].AmountCents) << i;
    }
  }
}

TEST_F(SQLiteTest, TimesAreUTCTextWithThreeDecimals) {
  constexpr db::Statement kCreate{
      "-- name: CreateItem :exec\n"
      "INSERT INTO items (id, book_id, name, amount_cents, paid_at) VALUES (?, ?, ?, ?, ?)\n"};
  constexpr db::Statement kRaw{"-- name: Raw :one\nSELECT name, paid_at AS paid_at_text FROM items WHERE id = ?\n"};
  constexpr db::Statement kBook{"-- name: CreateBook :exec\nINSERT INTO books (id, name) VALUES (?, ?)\n"};
  Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, kBook, CreateBookParams{book, "b"});
  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {
      {"2024-03-05T09:05:03.007Z", "2024-03-05 09:05:03.007"},
      {"2024-03-05T09:05:03Z", "2024-03-05 09:05:03.000"},
      {"2024-03-05T10:05:03.0079+01:00", "2024-03-05 09:05:03.007"},  // in UTC, cut to milliseconds
      {"1969-12-31T23:59:59.999Z", "1969-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) {
    RawTimeParams p{Uuid::New(), book, c.in, 1, *Timestamp::ParseRFC3339(c.in)};
    db::Exec(*db_, ctx_, kCreate, p);
    EXPECT_EQ(db::One<ItemNameRow>(*db_, ctx_, kRaw, p.ID).PaidAtText, c.stored) << c.in;
  }
}

TEST_F(SQLiteTest, NumberedAndNamedPlaceholders) {
  constexpr db::Statement kBook{"-- name: CreateBook :exec\nINSERT INTO books (id, name) VALUES (?, ?)\n"};
  Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, kBook, CreateBookParams{book, "b"});
  for (auto [name, note] : {std::pair{"x", "y"}, {"y", "x"}, {"z", "z"}}) {
    CreateItemParams c;
    c.ID = Uuid::New();
    c.BookID = book;
    c.Name = name;
    c.AmountCents = 1;
    c.Note = note;
    db::One<Item>(*db_, ctx_, SQLiteStatements::kCreateItem, c);
  }
  // ?2 stands twice; the record lists each number once.
  constexpr db::Statement kNumbered{
      "-- name: CountNamed :one\nSELECT count(*) FROM items WHERE book_id = ?1 AND (name = ?2 OR note = ?2)\n"};
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kNumbered, CountNamedParams{book, "x"}), 2);
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kNumbered, CountNamedParams{book, "z"}), 1);
  // :name placeholders bind by the field's column name, in any order.
  constexpr db::Statement kNamed{
      "-- name: CountNamed :one\nSELECT count(*) FROM items WHERE (name = :name OR note = :name) AND book_id = "
      ":book_id\n"};
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kNamed, CountNamedParams{book, "y"}), 2);
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, kNamed, CountNamedParams{Uuid::New(), "y"}), 0);
}

TEST_F(SQLiteTest, BatchInsertsOfEveryShapeWriteEachRowOnce) {
  // A batch may go out several rows to a statement; these texts must come
  // out right whichever way each is run: a literal that looks like a
  // placeholder, numbered placeholders out of order, a conflict clause, named
  // placeholders, and an insert from a SELECT.
  constexpr db::Statement kShapes[] = {
      {"-- name: Literal :batchexec\nINSERT INTO books (id, name) VALUES (?1, '?2 (' || ?2 || ')');\n"},
      {"-- name: Numbered :batchexec\nINSERT INTO books (name, id)\n  VALUES (?2 || ' (' || ?2 || ')', ?1)\n"},
      {"-- name: Ignore :batchexec\nINSERT OR IGNORE INTO books (id, name) VALUES (?, ? || ' (' || ? || ')')\n"},
      {"-- name: Named :batchexec\nINSERT INTO books (id, name) VALUES (:id, :name || ' (' || :name || ')')\n"},
      {"-- name: Select :batchexec\nINSERT INTO books (id, name) SELECT ?1, ?2 || ' (' || ?2 || ')'\n"},
  };
  constexpr db::Statement kNames{"-- name: Names :many\nSELECT name FROM books ORDER BY name\n"};
  constexpr db::Statement kClear{"-- name: Clear :exec\nDELETE FROM books\n"};
  for (const auto& st : kShapes) {
    db::Exec(*db_, ctx_, kClear);
    const bool positional = st.Name() == "Ignore";
    std::vector<std::string> want;
    std::vector<BookNameParams> rows;
    for (int i = 0; i < 150; ++i) {
      const std::string name = "n" + std::to_string(1000 + i);
      rows.push_back({Uuid::New(), name});
      want.push_back((st.Name() == "Literal" ? "?2 (" + name + ")" : name + " (" + name + ")"));
    }
    int failures = 0;
    if (positional) {
      std::vector<BookNameTwiceParams> three;
      for (const auto& r : rows) three.push_back({r.ID, r.Name, r.Name});
      three.push_back(three.front());  // ignored
      db::BatchExec(*db_, ctx_, st, three).Exec([&](int, const Error* err) { failures += err != nullptr; });
    } else {
      db::BatchExec(*db_, ctx_, st, rows).Exec([&](int, const Error* err) { failures += err != nullptr; });
    }
    EXPECT_EQ(failures, 0) << st.Name();
    EXPECT_EQ(db::Many<std::string>(*db_, ctx_, kNames), want) << st.Name();
  }
}

TEST_F(SQLiteTest, ListLongerThanSQLiteAllowsIsRefused) {
  std::vector<Uuid> ids(1'000'000);
  try {
    db::One<int64_t>(*db_, ctx_, SQLiteStatements::kSumByIDs, ids);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.Message(), HasSubstr("list parameter ids of SumByIDs has 1000000 elements; SQLite allows at most"));
  }
}

TEST_F(SQLiteTest, ConcurrentWriteTransactionsWaitInsteadOfFailing) {
  // Long write transactions from many threads: each waits for the write lock
  // (BEGIN IMMEDIATE under the busy timeout) instead of failing as locked.
  constexpr db::Statement kBook{"-- name: CreateBook :exec\nINSERT INTO books (id, name) VALUES (?, ?)\n"};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < 5; ++r) {
          try {
            auto tx = db_->Begin(ctx_);
            db::Exec(*tx, ctx_, kBook, CreateBookParams{Uuid::New(), fmt::format("b{}-{}", t, r)});
            std::this_thread::sleep_for(10ms);
            tx->Commit();
          } catch (const Error& e) {
            ++failures;
            ADD_FAILURE() << e.Message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SQLiteTest, WritersOfTheProcessTakeTurnsLongerThanTheBusyTimeout) {
  // A second handle on the file, as a test and the server it starts have:
  // one queue serves both. Its writer waits out a transaction that holds the
  // lock longer than SQLite's busy timeout (5 s), where SQLite alone would
  // have answered "database is locked".
  constexpr const db::Statement& kBook = SQLiteStatements::kCreateBook;
  SQLiteDB other(tdb_->Target(), SQLiteOptions{});
  auto held = db_->Begin(ctx_);
  db::Exec(*held, ctx_, kBook, CreateBookParams{Uuid::New(), "first"});
  std::atomic<bool> committed{false};
  std::optional<Error> failed;
  std::jthread writer([&] {
    try {
      auto tx = other.Begin(ctx_.WithTimeout(10min));
      db::Exec(*tx, ctx_, kBook, CreateBookParams{Uuid::New(), "second"});
      EXPECT_TRUE(committed.load()) << "the turn was given before the holder ended";
      tx->Commit();
    } catch (const Error& e) {
      failed = e;
    }
  });
  std::this_thread::sleep_for(6s);
  committed = true;
  held->Commit();
  writer.join();
  EXPECT_FALSE(failed) << failed->Message();
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountBooks), 2);
}

TEST_F(SQLiteTest, AWriterThatGivesUpLeavesTheQueueAndTheNextIsServed) {
  constexpr const db::Statement& kBook = SQLiteStatements::kCreateBook;
  auto held = db_->Begin(ctx_);
  // The holder's own thread asking again would wait for itself: refused at once.
  try {
    db::Exec(*db_, ctx_, kBook, CreateBookParams{Uuid::New(), "same thread"});
    ADD_FAILURE() << "a second write of the holding thread went through";
  } catch (const Error& e) {
    EXPECT_EQ(db::KindOf(e), db::ErrorKind::Busy) << e.Message();
  }
  // One waiter is cancelled, one runs out of time; the next is still served.
  const Context cancelled = ctx_.WithCancel();
  std::optional<Error> first, second, third;
  auto attempt = [&](const Context& ctx, std::optional<Error>& out, const char* name) {
    try {
      db::Exec(*db_, ctx, kBook, CreateBookParams{Uuid::New(), name});
    } catch (const Error& e) {
      out = e;
    }
  };
  std::jthread a([&] { attempt(cancelled, first, "cancelled"); });
  std::jthread b([&] { attempt(ctx_.WithTimeout(200ms), second, "late"); });
  std::this_thread::sleep_for(100ms);
  cancelled.Cancel();
  a.join();
  b.join();
  std::jthread c([&] { attempt(ctx_.WithTimeout(10min), third, "served"); });
  held->Commit();
  c.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(db::KindOf(*first), db::ErrorKind::Cancelled) << first->Message();
  EXPECT_EQ(db::KindOf(*second), db::ErrorKind::Busy) << second->Message();
  EXPECT_FALSE(third) << third->Message();
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountBooks), 1);
}

TEST_F(SQLiteTest, TheCallLimitEndsOnlyACallThatMakesNoProgress) {
  // A statement that keeps running goes on past the limit, until its caller's
  // own deadline three limits later; waiting for another writer's turn is no
  // progress. The limit is long next to how long a busy machine may leave a
  // thread without a processor, so only a lack of progress can reach it.
  constexpr auto kLimit = 1s;
  SQLiteDB limited(tdb_->Target(), SQLiteOptions{.call_timeout = kLimit});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { db::Exec(limited, ctx_.WithTimeout(3 * kLimit), SQLiteStatements::kSlow); },
              dbtest::ThrowsCode(ErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * kLimit) << "the limit ended a statement that ran on";
  auto held = db_->Begin(ctx_);
  std::optional<Error> waited;
  std::jthread other([&] {
    try {
      db::Exec(limited, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{Uuid::New(), "waits"});
    } catch (const Error& e) {
      waited = e;
    }
  });
  other.join();
  held->Rollback();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Is(db::ErrBusy)) << waited->Message();
}

TEST_F(SQLiteTest, AnotherProcessHoldingTheLockPastTheBusyTimeoutMakesWritesBusy) {
  constexpr const db::Statement& kBook = SQLiteStatements::kCreateBook;
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(tdb_->Target().c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    db::Exec(*db_, ctx_, kBook, CreateBookParams{Uuid::New(), "locked out"});
    ADD_FAILURE() << "written while another process held the lock";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(db::ErrBusy)) << e.Message();
  }
  sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
  db::Exec(*db_, ctx_, kBook, CreateBookParams{Uuid::New(), "after"});
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountBooks), 1);
}

TEST_F(SQLiteTest, WritersBehindAnOutsideLockAreEachAnsweredWithinTheirOwnBusyLimit) {
  // Another process holds the write lock. Writes sent at once (on their own
  // and as transactions) are each answered busy within their own limit of
  // being asked, not one limit after the other as they come to the front;
  // reads go on meanwhile, and once the lock goes writes succeed.
  constexpr auto kLimit = 1s;
  constexpr int kWriters = 6;  // one limit after the other, the last would wait six
  constexpr const db::Statement& kBook = SQLiteStatements::kCreateBook;
  SQLiteDB limited(tdb_->Target(), SQLiteOptions{.busy_timeout = kLimit});
  db::Exec(limited, ctx_, kBook, CreateBookParams{Uuid::New(), "before"});
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(tdb_->Target().c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<int> queued{0};
  std::vector<std::optional<Error>> failed(kWriters);
  std::vector<std::chrono::steady_clock::duration> took(kWriters);
  {
    PauseAt watch("sqlite: writer waits", [&] { ++queued; });
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const auto asked = std::chrono::steady_clock::now();
        try {
          if (i % 2 == 0) {
            db::Exec(limited, ctx_, kBook, CreateBookParams{Uuid::New(), "alone"});
          } else {
            auto tx = limited.Begin(ctx_);
            db::Exec(*tx, ctx_, kBook, CreateBookParams{Uuid::New(), "in a transaction"});
            tx->Commit();
          }
        } catch (const Error& e) {
          failed[i] = e;
        }
        took[i] = std::chrono::steady_clock::now() - asked;
      });
    }
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return queued.load() > 0; })) << "no writer waited behind another";
    // Reads take no turn among the writers and no write lock.
    EXPECT_EQ(db::One<int64_t>(limited, ctx_, SQLiteStatements::kCountBooks), 1);
    auto read = limited.BeginRead(ctx_);
    EXPECT_EQ(db::One<int64_t>(*read, ctx_, SQLiteStatements::kCountBooks), 1);
    read->Commit();
  }
  sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(failed[i]) << "writer " << i << " wrote while another process held the lock";
    EXPECT_TRUE(failed[i]->Is(db::ErrBusy)) << failed[i]->Message();
    // A generous margin for a busy machine, well short of a second limit per writer ahead.
    EXPECT_LT(took[i], kLimit + 3s) << "writer " << i << " waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count() << " ms";
  }
  db::Exec(limited, ctx_, kBook, CreateBookParams{Uuid::New(), "after"});
  auto tx = limited.Begin(ctx_);
  db::Exec(*tx, ctx_, kBook, CreateBookParams{Uuid::New(), "after, in a transaction"});
  tx->Commit();
  EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountBooks), 3);
}

TEST_F(SQLiteTest, AFullDiskEndsTheBatchAndItsTransactionWithNothingWritten) {
  // SQLite refuses to grow the file past max_page_count just as it does on a
  // full disk. The batch must not go on row by row: SQLite may have rolled
  // the transaction back, and the rows would then commit one by one.
  const Uuid book = Uuid::New();
  db::Exec(*db_, ctx_, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  std::vector<CreateItemParams> items;
  for (int i = 0; i < 20000; ++i) {
    items.push_back(CreateItemParams{Uuid::New(), book, "item " + std::to_string(i), 1, std::string(200, 'n')});
  }
  constexpr db::Statement kPages{"-- name: Pages :one\nSELECT page_count FROM pragma_page_count\n"};
  for (bool in_transaction : {true, false}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "on its own");
    auto tx = db_->Begin(ctx_);
    const int64_t pages = db::One<int64_t>(*tx, ctx_, kPages);
    const std::string limit = fmt::format("-- name: Limit :exec\nPRAGMA max_page_count = {}\n", pages + 30);
    db::Exec(*tx, ctx_, db::Statement(limit));
    int outcomes = 0;
    try {
      if (in_transaction) {
        db::BatchExec(*tx, ctx_, SQLiteStatements::kInsertItemBatch, items).Exec([&](int, const Error*) {
          ++outcomes;
        });
      } else {
        tx->Commit();  // the connection, with its limit, goes back to the pool
        db::BatchExec(*db_, ctx_, SQLiteStatements::kInsertItemBatch, items).Exec([&](int, const Error*) {
          ++outcomes;
        });
      }
      ADD_FAILURE() << "the batch did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(db::KindOf(e), db::ErrorKind::Full) << e.Message();
      EXPECT_TRUE(e.Is(db::ErrStorageFull));
    }
    EXPECT_LT(outcomes, 20000);
    if (in_transaction) {
      tx->Rollback();
      EXPECT_EQ(db::One<int64_t>(*db_, ctx_, SQLiteStatements::kCountItems), 0);
    }
    db::Exec(*db_, ctx_, db::Statement("-- name: Unlimit :exec\nPRAGMA max_page_count = 4294967294\n"));
  }
}

TEST(SQLiteFullDisk, AWriteWhoseCommitFindsTheDiskFullFailsAndIsNotKept) {
  // Outside a transaction a statement commits when it ends; on a full disk
  // the commit's write of the WAL fails, whatever the statement returned
  // before. Every way of running a statement reports it, and keeps nothing.
  dbtest::FullDisk disk;
  auto tdb = dbtest::TestDatabase::Create(db::Engine::SQLite, TestSeries());
  db::Database& db = tdb->DB();
  const Context ctx = Context::Background();
  const Uuid book = Uuid::New();
  db::Exec(db, ctx, SQLiteStatements::kCreateBook, CreateBookParams{book, "b"});
  auto item = [&](std::string name) { return CreateItemParams{.ID = Uuid::New(), .BookID = book, .Name = name}; };
  const std::vector<std::pair<std::string, std::function<void()>>> writes{
      {"exec", [&] { db::Exec(db, ctx, SQLiteStatements::kCreateBook, CreateBookParams{Uuid::New(), "c"}); }},
      {"one row returned", [&] { db::One<Item>(db, ctx, SQLiteStatements::kCreateItem, item("one")); }},
      {"batch of rows returned",
       [&] {
         db::BatchOne<Item>(db, ctx, SQLiteStatements::kCreateItemBatch, std::vector{item("b1"), item("b2")})
             .QueryRow([](int, Item&, const Error* err) {
               if (err) throw *err;
             });
       }},
      {"transaction",
       [&] {
         auto tx = db.Begin(ctx);
         db::One<Item>(*tx, ctx, SQLiteStatements::kCreateItem, item("tx"));
         tx->Commit();
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    disk.SetFull(true);
    try {
      write();
      ADD_FAILURE() << "the write answered success on a full disk";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(db::ErrStorageFull)) << e.Message();
    }
    disk.SetFull(false);
    EXPECT_EQ(db::One<int64_t>(db, ctx, SQLiteStatements::kCountItems), 0);
    EXPECT_EQ(db::One<int64_t>(db, ctx, SQLiteStatements::kCountBooks), 1);
  }
  EXPECT_GT(disk.Refused(), 0);
  // With room again every way writes.
  for (const auto& [name, write] : writes) write();
  EXPECT_EQ(db::One<int64_t>(db, ctx, SQLiteStatements::kCountItems), 4);
}

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORV_REQUIRE_POSTGRES();
    tdb_ = dbtest::TestDatabase::Create(db::Engine::Postgres, TestSeries());
  }
  std::unique_ptr<dbtest::TestDatabase> tdb_;
  Context ctx_ = Context::Background();
};

TEST_F(PostgresTest, TransactionHoldsItsConnectionUntilTheEnd) {
  auto db = tdb_->Open("pool_max_conns=1");
  constexpr db::Statement kOne{"-- name: One :one\nSELECT 1::bigint\n"};
  for (bool commit : {true, false}) {
    auto tx = db->Begin(ctx_);
    EXPECT_EQ(db::One<int64_t>(*tx, ctx_, kOne), 1);
    // The pool's one connection is the transaction's: a statement on the
    // pool waits for it until its context ends ...
    EXPECT_THAT([&] { db::One<int64_t>(*db, ctx_.WithTimeout(100ms), kOne); }, dbtest::ThrowsCode(ErrDeadlineExceeded));
    if (commit) {
      tx->Commit();
    } else {
      tx->Rollback();
    }
    // ... and gets it once the transaction has ended.
    EXPECT_EQ(db::One<int64_t>(*db, ctx_.WithTimeout(platform::testing::kEventWait), kOne), 1);
  }
}

// A transaction's BEGIN goes out with its first statement, whatever that
// statement is: the statements after it are of the same transaction, a
// first one that fails leaves the transaction failed (its commit is refused),
// one cancelled gives its connection up, and one that runs nothing commits.
// The pool's one connection serves each case after the one before.
TEST_F(PostgresTest, ATransactionBeginsWithItsFirstStatement) {
  auto db = tdb_->Open("pool_max_conns=1");
  constexpr db::Statement kXid{"-- name: Xid :one\nSELECT txid_current()::bigint\n"};
  constexpr db::Statement kXidBatch{"-- name: XidBatch :batchone\nSELECT txid_current()::bigint + $1::bigint\n"};
  constexpr db::Statement kFail{"-- name: Fail :one\nSELECT 1 / $1::bigint\n"};
  constexpr db::Statement kPid{"-- name: Pid :one\nSELECT pg_backend_pid()::bigint\n"};
  for (bool batchFirst : {false, true}) {
    auto tx = db->Begin(ctx_);
    int64_t first = 0;
    if (batchFirst) {
      std::vector<int64_t> offsets{0, 0};
      db::BatchOne<int64_t>(*tx, ctx_, kXidBatch, offsets).QueryRow([&](int, int64_t& xid, const Error* err) {
        ASSERT_EQ(err, nullptr) << err->Message();
        if (first == 0) first = xid;
        EXPECT_EQ(xid, first);
      });
    } else {
      first = db::One<int64_t>(*tx, ctx_, kXid);
    }
    EXPECT_EQ(db::One<int64_t>(*tx, ctx_, kXid), first) << (batchFirst ? "after a batch" : "after a statement");
    tx->Commit();
  }
  {
    auto tx = db->Begin(ctx_);
    EXPECT_THAT([&] { db::One<int64_t>(*tx, ctx_, kFail, int64_t{0}); }, dbtest::ThrowsCode(ErrDatabase));
    EXPECT_THAT([&] { db::One<int64_t>(*tx, ctx_, kXid); }, dbtest::ThrowsCode(ErrDatabase));  // aborted
    EXPECT_THAT([&] { tx->Commit(); }, dbtest::ThrowsCode(ErrDatabase));
  }
  const int64_t pid = db::One<int64_t>(*db, ctx_, kPid);
  {
    auto tx = db->Begin(ctx_);
    EXPECT_THAT([&] { db::Exec(*tx, ctx_.WithTimeout(100ms), PgStatements::kSlow); },
                dbtest::ThrowsCode(ErrDeadlineExceeded));
  }
  EXPECT_NE(db::One<int64_t>(*db, ctx_, kPid), pid);
  {
    auto tx = db->Begin(ctx_);
    tx->Commit();
  }
  EXPECT_GT(db::One<int64_t>(*db, ctx_, kXid), 0);
}

// Lists go out in the server's binary form when the parameter's type is the
// list's own (text[], bigint[], uuid[]) and as text otherwise; either way
// every element comes back as it went, in order.
TEST_F(PostgresTest, ListsComeBackAsTheyWentInEitherForm) {
  auto& db = tdb_->DB();
  const std::vector<std::string> words = {"a", "b\"c", "d\\e", "", "NULL", "{x,y}", " spaced ", "ünïcødé €", "NULL,"};
  const std::vector<int64_t> numbers = {INT64_MIN, -1, 0, 1, 4294967296, INT64_MAX};
  const std::vector<Uuid> ids = {Uuid::New(), *Uuid::Parse("00000000-0000-0000-0000-000000000000"),
                                 *Uuid::Parse("ffffffff-ffff-ffff-ffff-ffffffffffff"), Uuid::New()};
  std::vector<std::string> idTexts;
  for (const auto& id : ids) idTexts.push_back(id.String());
  auto list = [](std::string type, std::string out) {
    return "-- name: List :many\nSELECT " + out + " FROM unnest($1::" + type +
           ") WITH ORDINALITY AS u(x, n) ORDER BY n\n";
  };
  // A statement refers to its text, which must outlive it.
  const std::string textsSQL = list("text[]", "x"), bigintsSQL = list("bigint[]", "x"),
                    uuidsSQL = list("uuid[]", "x::text");
  const db::Statement texts(textsSQL), bigints(bigintsSQL), uuids(uuidsSQL), wordsOfUUIDs(textsSQL);
  for (size_t n : {words.size(), size_t{0}}) {
    const std::vector<std::string> w(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(db::Many<std::string>(db, ctx_, texts, w), w);
  }
  EXPECT_EQ(db::Many<int64_t>(db, ctx_, bigints, numbers), numbers);
  EXPECT_EQ(db::Many<int64_t>(db, ctx_, bigints, std::vector<int64_t>{}), std::vector<int64_t>{});
  EXPECT_EQ(db::Many<std::string>(db, ctx_, uuids, ids), idTexts);
  EXPECT_EQ(db::Many<std::string>(db, ctx_, uuids, std::vector<Uuid>{}), std::vector<std::string>{});
  // A list whose elements are not of the parameter's type goes as text.
  EXPECT_EQ(db::Many<std::string>(db, ctx_, uuids, idTexts), idTexts);
  EXPECT_EQ(db::Many<std::string>(db, ctx_, wordsOfUUIDs, ids), idTexts);
  // The same in a batch: each element's list is its own.
  const std::vector<std::vector<int64_t>> elements = {numbers, {}, {7}};
  std::vector<int64_t> sums;
  db::BatchOne<int64_t>(
      db, ctx_, db::Statement("-- name: Count :batchone\nSELECT count(*) FROM unnest($1::bigint[])\n"), elements)
      .QueryRow([&](int i, int64_t& n, const platform::Error* err) {
        EXPECT_EQ(err, nullptr) << i;
        sums.push_back(n);
      });
  EXPECT_EQ(sums, (std::vector<int64_t>{6, 0, 1}));
}

// An answer is read row by row; whether the caller takes every row, stops
// early or fails on one, or the statement fails part-way, the connection is
// read to the end of the answer and serves the next statement.
TEST_F(PostgresTest, AnAnswerIsReadToItsEndWhateverTheCallerDoes) {
  auto db = tdb_->Open("pool_max_conns=1");
  constexpr db::Statement kPid{"-- name: Pid :one\nSELECT pg_backend_pid()::bigint\n"};
  constexpr db::Statement kSeries{
      "-- name: Series :many\nSELECT g.i::bigint AS n, CASE WHEN g.i = $1 THEN 1 / (g.i - g.i) ELSE g.i END::bigint "
      "AS checked FROM generate_series(1, 20000) AS g(i) ORDER BY g.i\n"};
  const int64_t pid = db::One<int64_t>(*db, ctx_, kPid);
  auto read = [&](int64_t failing_row, const std::function<bool(int64_t)>& each) {
    const std::vector<Arg> args{{"", Value(failing_row)}};
    db->Query(ctx_, kSeries, args, [&](RowReader& r) { return each(r.GetInt64(0)); });
  };
  struct Stop {};
  int64_t seen = 0, last = 0;
  read(0, [&](int64_t i) {
    EXPECT_EQ(i, last + 1);
    last = i;
    return ++seen > 0;
  });
  EXPECT_EQ(seen, 20000);
  seen = 0;
  read(0, [&](int64_t) { return ++seen < 10; });
  EXPECT_EQ(seen, 10);
  EXPECT_THROW(read(0, [&](int64_t i) -> bool {
                 if (i == 10) throw Stop{};
                 return true;
               }),
               Stop);
  try {
    read(15000, [](int64_t) { return true; });
    ADD_FAILURE() << "the statement's failure was not passed on";
  } catch (const Error& e) {
    EXPECT_THAT(e.Message(), HasSubstr("22012"));
  }
  // The same connection all along, ready for the next statement.
  EXPECT_EQ(db::One<int64_t>(*db, ctx_, kPid), pid);
}

TEST_F(PostgresTest, BrokenConnectionsAreReplaced) {
  auto db = tdb_->Open("pool_max_conns=2");
  constexpr db::Statement kPid{"-- name: Pid :one\nSELECT pg_backend_pid()::bigint\n"};
  int64_t pid = db::One<int64_t>(*db, ctx_, kPid);
  // Waits (up to two minutes) until the session has ended.
  tdb_->Postgres()->AdminExec(fmt::format("SELECT pg_terminate_backend({}, 120000)", pid));
  int64_t again = db::One<int64_t>(*db, ctx_, kPid);
  EXPECT_NE(again, pid);
  EXPECT_EQ(dynamic_cast<PgPool&>(*db).Stats().open, 1);
}

// The pool counts the takings that found every connection in use and the time
// they waited, for load runs to tell queueing for a connection from work.
TEST_F(PostgresTest, StatsCountWaitsForAConnection) {
  auto db = tdb_->Open("pool_max_conns=1");
  auto& pool = dynamic_cast<PgPool&>(*db);
  const PoolStats before = pool.Stats();
  auto tx = db->Begin(ctx_);
  std::thread other([&] { db::Exec(*db, ctx_, db::Statement("-- name: Nothing :exec\nSELECT 1\n")); });
  for (int i = 0; i < 6000 && pool.Stats().waited == before.waited; ++i) std::this_thread::sleep_for(10ms);
  tx->Commit();
  other.join();
  const PoolStats after = pool.Stats();
  EXPECT_EQ(after.acquired - before.acquired, 2);
  EXPECT_EQ(after.waited - before.waited, 1);
  EXPECT_GT(after.wait_time, before.wait_time);
}

// A cancel request travels on a connection of its own and may reach the
// server after its statement ended; on a reused connection it would cancel the
// next caller's statement. The connection it was sent for is given up.
TEST_F(PostgresTest, AConnectionSentACancelIsNotReused) {
  auto db = tdb_->Open("pool_max_conns=1");
  constexpr db::Statement kPid{"-- name: Pid :one\nSELECT pg_backend_pid()::bigint\n"};
  const int64_t pid = db::One<int64_t>(*db, ctx_, kPid);
  EXPECT_THAT([&] { db::Exec(*db, ctx_.WithTimeout(100ms), PgStatements::kSlow); },
              dbtest::ThrowsCode(ErrDeadlineExceeded));
  EXPECT_NE(db::One<int64_t>(*db, ctx_, kPid), pid);
  EXPECT_EQ(db::One<int64_t>(*db, ctx_, kPid), db::One<int64_t>(*db, ctx_, kPid));  // an ordinary one is kept
}

TEST_F(PostgresTest, ServerStatementTimeoutIsNotACancellation) {
  auto db = tdb_->Open();
  constexpr db::Statement kTimeout{"-- name: Timeout :exec\nSET LOCAL statement_timeout = '100ms'\n"};
  auto tx = db->Begin(ctx_);
  db::Exec(*tx, ctx_, kTimeout);
  try {
    db::Exec(*tx, ctx_, PgStatements::kSlow);
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const Error& e) {
    EXPECT_EQ(db::KindOf(e), db::ErrorKind::Other) << e.Message();
    EXPECT_THAT(e.Message(), HasSubstr("57014"));
  }
}

TEST_F(PostgresTest, SessionsRunInUTC) {
  auto db = tdb_->Open();
  constexpr db::Statement kTz{"-- name: Tz :one\nSELECT current_setting('TimeZone')\n"};
  constexpr db::Statement kDay{"-- name: Day :one\nSELECT '2024-03-05 23:30:00-05'::timestamptz::date\n"};
  EXPECT_EQ(db::One<std::string>(*db, ctx_, kTz), "UTC");
  EXPECT_EQ(db::One<Date>(*db, ctx_, kDay), Date::Parse("2024-03-06"));
}

TEST(PgPoolConnect, ConnectTimeoutOfTheConnectionStringApplies) {
  // A listener that completes the TCP handshake but never answers: libpq
  // waits for the server's first reply until connect_timeout ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url =
      fmt::format("postgres://zorv@127.0.0.1:{}/x?connect_timeout=1&sslmode=disable", ntohs(addr.sin_port));
  try {
    // The context only keeps a failing test from hanging.
    NewPool(Context::Background().WithTimeout(platform::testing::kEventWait), url);
    ADD_FAILURE() << "connected to a server that never answers";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), "ping database: connect: timeout expired");
  }
  ::close(fd);
}

TEST(PgPoolConfig, PoolParametersAreTakenOut) {
  struct Case {
    std::string url;
    std::string conninfo;
    int max;
    int min;
  } cases[] = {
      {"postgres://u@h:5432/db?pool_max_conns=7&sslmode=disable", "postgres://u@h:5432/db?sslmode=disable", 7, 0},
      {"postgresql://u@h/db?sslmode=disable&pool_min_conns=2&pool_max_conns=3&pool_max_conn_lifetime=1h30m",
       "postgresql://u@h/db?sslmode=disable", 3, 2},
      {"postgres://u@h/db?pool_max_conn_idle_time=90s", "postgres://u@h/db", -1, 0},
      {"host=h dbname='my db' pool_max_conns=5 user=u", "host=h dbname='my db' user=u", 5, 0},
      {"postgres://u@h/db", "postgres://u@h/db", -1, 0},
      // Pool settings the pool does not use are accepted, not refused.
      {"postgres://u@h/db?pool_health_check_period=1m&sslmode=disable&pool_max_conn_lifetime_jitter=0s"
       "&pool_min_idle_conns=1",
       "postgres://u@h/db?sslmode=disable", -1, 0},
      {"host=h pool_health_check_period=30s user=u", "host=h user=u", -1, 0},
  };
  for (const auto& c : cases) {
    auto cfg = ParsePgPoolConfig(c.url);
    EXPECT_EQ(cfg.conninfo, c.conninfo) << c.url;
    if (c.max > 0) {
      EXPECT_EQ(cfg.max_conns, c.max) << c.url;
    } else {
      EXPECT_GE(cfg.max_conns, 4) << c.url;
    }
    EXPECT_EQ(cfg.min_conns, c.min) << c.url;
  }
  EXPECT_EQ(ParsePgPoolConfig("postgres://h/db?pool_max_conn_lifetime=1h30m").max_conn_lifetime, 90min);
  for (const char* bad : {"postgres://h/db?pool_max_conns=0", "postgres://h/db?pool_max_conns=x",
                          "postgres://h/db?pool_size=3", "postgres://h/db?pool_max_conn_lifetime=forever",
                          "postgres://h/db?pool_min_conns=5&pool_max_conns=2", "host=h dbname='open",
                          "postgres://h/db?pool_health_check_period=soon", "postgres://h/db?pool_min_idle_conns=-1"}) {
    EXPECT_THROW(ParsePgPoolConfig(bad), Error) << bad;
  }
}

// ---- PostgreSQL going away, each on a cluster of its own ----

constexpr db::Statement kSelectOne{"-- name: SelectOne :one\nSELECT 1\n"};

// A server at its connection limit: a call that needs another connection
// waits for one of the pool's own; a pool that holds none is refused at once.
TEST(PgAway, ARefusedConnectionWaitsForOneOfThePoolsOwn) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  ASSERT_EQ(std::system((cluster.PgCtl() + " -m fast -w stop >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((cluster.PgCtl() +
                         " -o '-c max_connections=4 -c superuser_reserved_connections=0' -w start >/dev/null")
                            .c_str()),
            0);
  const Context ctx = Context::Background();
  PgPoolConfig config = ParsePgPoolConfig(cluster.URL());
  config.refused_wait = testing::kEventWait;  // however late the connection comes back
  PgPool pool(config);
  auto a = pool.Begin(ctx);
  auto b = pool.Begin(ctx);
  // A pool that does not wait for its own: a refusal stands at once, and says so.
  PgPoolConfig unwaiting = ParsePgPoolConfig(cluster.URL());
  unwaiting.refused_wait = std::chrono::milliseconds(0);
  PgPool quick(unwaiting);
  auto held = quick.Begin(ctx);
  // Another client takes every slot left.
  std::vector<PGconn*> others;
  for (;;) {
    PGconn* c = PQconnectdb(cluster.URL().c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      break;
    }
    others.push_back(c);
  }
  ASSERT_FALSE(others.empty());

  auto third = std::async(std::launch::async, [&] { return db::One<int64_t>(pool, ctx, kSelectOne); });
  ASSERT_TRUE(testing::WaitUntil([&] { return pool.Stats().waited >= 1; })) << "the refused call waits";
  a->Commit();
  EXPECT_EQ(third.get(), 1);
  EXPECT_NO_THROW(pool.Ping(ctx)) << "a pooled connection still answers";

  PgPool none(ParsePgPoolConfig(cluster.URL()));
  EXPECT_THAT([&] { none.Ping(ctx); }, dbtest::ThrowsCode(ErrUnreachable));
  EXPECT_THAT([&] { db::One<int64_t>(quick, ctx, kSelectOne); },
              dbtest::ThrowsCode(platform::ErrDatabaseRefusesConnections));
  held->Rollback();
  b->Rollback();
  for (PGconn* c : others) PQfinish(c);
}

// A server that stops answering: a call ends at the call limit as
// unreachable, and a COMMIT left without its answer as unconfirmed.
TEST(PgAway, AFrozenServerIsUnreachableAndACommitWithoutAnswerUnconfirmed) {
  ZORV_REQUIRE_POSTGRES();
  dbtest::OwnPgCluster cluster;
  PgPoolConfig cfg = ParsePgPoolConfig(cluster.URL());
  cfg.call_timeout = 200ms;
  PgPool pool(cfg);
  const Context ctx = Context::Background();
  ASSERT_EQ(db::One<int64_t>(pool, ctx, kSelectOne), 1);
  auto tx = pool.Begin(ctx);
  ASSERT_EQ(db::One<int64_t>(*tx, ctx, kSelectOne), 1);
  {
    dbtest::FrozenPg frozen(cluster);
    EXPECT_THAT([&] { tx->Commit(); }, dbtest::ThrowsCode(ErrCommitUnconfirmed));
    EXPECT_THAT([&] { db::One<int64_t>(pool, ctx, kSelectOne); }, dbtest::ThrowsCode(ErrUnreachable));
    // The caller's own end is not the database's fault.
    Context gone = ctx.WithCancel();
    gone.Cancel();
    EXPECT_THAT([&] { db::One<int64_t>(pool, gone, kSelectOne); }, dbtest::ThrowsCode(ErrCanceled));
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    try {
      return db::One<int64_t>(pool, ctx, kSelectOne) == 1;
    } catch (const Error&) {
      return false;
    }
  }));
}

}  // namespace
}  // namespace zorv::db
