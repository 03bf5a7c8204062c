// The catalogue of both engines, and the Queries built from declarations:
// every statement prepares against the migrated schema, parameters bind by
// name on both engines, and the transaction helpers commit or roll back.

#include "db/queries/queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>

#include "db/core/errors.hpp"
#include "db/queries/testdata/sample.hpp"
#include "db/queries/testdata_pg/fs.hpp"
#include "db/queries/testdata_sqlite/fs.hpp"
#include "db/testing/dbtest.hpp"

namespace zorv::db::queries::sample {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::Uuid;

// ---- the sample catalogue (testdata/) ----

std::span<const Declaration> SampleDeclarations() {
  // The sample's declaration file is expanded as the initialiser itself. The last two flags tell
  // which engines have the statement, Postgres first: ZORV_QUERY_PG gives true, false.
  static const std::vector<Declaration> all = {
#define ZORV_QUERY(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, true)
#define ZORV_QUERY_PG(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, true, false)
#define ZORV_QUERY_SQLITE(Name, kind, R, P) ZORV_DB_DECLARATION(Name, kind, R, P, false, true)
#include "db/queries/testdata/sample.def"
#undef ZORV_QUERY
#undef ZORV_QUERY_PG
#undef ZORV_QUERY_SQLITE
  };
  return all;
}

// Mirrors queries::Statements over the test's own SQL. Both sets are built on the first call,
// whichever engine is asked for.
StatementSet& SampleStatements(Engine e) {
  static StatementSet postgres(Engine::Postgres, testdata_pg::FS());
  static StatementSet sqlite(Engine::SQLite, testdata_sqlite::FS());
  return e == Engine::Postgres ? postgres : sqlite;
}

// The sample's group and Queries, made exactly as the server's are.
template <Engine E>
class Sample : protected StatementGroup<E> {
 public:
// The last argument is a condition on E. When it is false the statement is no callable member for
// that engine, which the CanLock assertion below relies on.
#define ZORV_QUERY(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, true)
#define ZORV_QUERY_PG(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, E == Engine::Postgres)
#define ZORV_QUERY_SQLITE(Name, kind, R, P) ZORV_DB_MEMBER(Name, kind, R, P, E == Engine::SQLite)
#include "db/queries/testdata/sample.def"
#undef ZORV_QUERY
#undef ZORV_QUERY_PG
#undef ZORV_QUERY_SQLITE

 protected:
  using StatementGroup<E>::StatementGroup;
  using StatementGroup<E>::db_;
  // Hides the base's Statements(), which returns the server's catalogue. Without it the sample's
  // members would look for their SQL there.
  static StatementSet& Statements() { return SampleStatements(E); }
};
template <Engine E>
using SampleQueries = QueriesOf<E, Sample>;

// An engine-only statement is no member at all on the other engine.
template <class Q>
concept CanLock = requires(const Q& q) { q.LockBook(platform::Context::Background(), Uuid()); };
// Settled at compile time: if LockBook became callable on SQLite, or vanished from Postgres, this
// file would not build.
static_assert(CanLock<SampleQueries<Engine::Postgres>> && !CanLock<SampleQueries<Engine::SQLite>>);
template <class Q>
concept CanCountWithoutParameters = requires(const Q& q) { q.CountBooks(platform::Context::Background()); };
static_assert(CanCountWithoutParameters<SampleQueries<Engine::SQLite>>);

TEST(Catalogue, ServerCatalogueIsSound) { EXPECT_THAT(queries::Problems(), IsEmpty()); }

TEST(Catalogue, SampleCatalogueIsSound) {
  EXPECT_THAT(CheckCatalogue(SampleDeclarations(), SampleStatements(Engine::Postgres).GetCatalogue(),
                             SampleStatements(Engine::SQLite).GetCatalogue()),
              IsEmpty());
}

// ---- preparing every statement against the migrated schema ----

// Prepares each text on the engine; returns one line per failure.
class Preparer {
 public:
  // Only the handle of the chosen engine is set; the other stays null. SQLite is opened read-only,
  // which also means that a wrong path fails instead of creating an empty database.
  Preparer(Engine engine, const std::string& target) : engine_(engine) {
    if (engine == Engine::Postgres) {
      pg_ = PQconnectdb(target.c_str());
      if (PQstatus(pg_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(pg_));
    } else if (sqlite3_open_v2(target.c_str(), &lite_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(lite_));
    }
  }
  ~Preparer() {
    if (pg_) PQfinish(pg_);
    if (lite_) sqlite3_close(lite_);
  }
  // The destructor closes raw handles, so a copy would close the same connection twice.
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  // "" when the engine accepts the text.
  std::string Prepare(std::string text) {
    if (engine_ == Engine::Postgres) {
      // The empty name is the unnamed statement, which each new prepare replaces, so many texts
      // can go through one connection. Passing no parameter types leaves the server to infer them.
      PGresult* r = PQprepare(pg_, "", text.c_str(), 0, nullptr);
      // The message belongs to the result, so it is copied into a string before PQclear frees it.
      std::string err = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQresultErrorMessage(r);
      PQclear(r);
      return err;
    }
    // A list runs with its elements in place of its marker.
    for (size_t at; (at = text.find("/*SLICE:")) != std::string::npos;) {
      auto end = text.find("*/", at);
      ExpandNumberedSlice(text, text.substr(at + 8, end - at - 8), 900, 2);
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // SQLite compiles just the first statement and points tail at what follows. Text left there
    // must be looked at separately, or a second statement would go unnoticed.
    int rc = sqlite3_prepare_v2(lite_, text.c_str(), static_cast<int>(text.size()), &st, &tail);
    std::string err = rc == SQLITE_OK ? "" : sqlite3_errmsg(lite_);
    // Blanks and semicolons may follow. For "SELECT 1 FROM books; SELECT 2 FROM books" the tail
    // holds the second SELECT, so the text is refused. The tail is read only after a successful
    // prepare.
    if (rc == SQLITE_OK && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      err = "more than one statement";
    }
    // After a failed prepare the pointer is null, which sqlite3_finalize accepts as a no-op.
    sqlite3_finalize(st);
    return err;
  }

  // Collects failures instead of stopping at the first, so one run lists each broken statement by
  // name. Statements not declared for this engine are skipped, not reported as missing.
  std::vector<std::string> PrepareAll(std::span<const Declaration> declared, StatementSet& set) {
    std::vector<std::string> failures;
    for (const auto& d : declared) {
      if (!(engine_ == Engine::Postgres ? d.on_postgres : d.on_sqlite)) continue;
      const SqlBlock* block = set.GetCatalogue().Find(d.name);
      if (!block) {
        failures.push_back(std::string(d.name) + ": missing");
        continue;
      }
      std::string err = Prepare(CompileStatement(engine_, *block, *d.params, d.params_type));
      if (!err.empty()) failures.push_back(std::string(d.name) + ": " + err);
    }
    return failures;
  }

 private:
  Engine engine_;
  PGconn* pg_ = nullptr;
  sqlite3* lite_ = nullptr;
};

template <class E>
class QueriesTest : public dbtest::EngineTest<E> {
 protected:
  using Q = SampleQueries<E::kEngine>;

  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // The base may have skipped the test or failed to get a database. Going on would use a
    // database that is not there, so q_ stays empty.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    q_.emplace(Q::New(this->DB()));
    h1_ = NewHousehold("one");
    h2_ = NewHousehold("two");
  }

  Uuid NewHousehold(const std::string& name) {
    Uuid id = Uuid::New();
    q().CreateHousehold(this->ctx_, {.ID = id, .Name = name});
    return id;
  }
  models::Book NewBook(Uuid household, const std::string& name) {
    return q().CreateBook(this->ctx_, {.ID = Uuid::New(), .HouseholdID = household, .Name = name});
  }
  const Q& q() const { return *q_; }

  // Optional because the Queries can be made only from an open database, which exists from SetUp
  // on. q() must not be called before that.
  std::optional<Q> q_;
  Uuid h1_, h2_;
};
ZORV_ENGINE_TEST_SUITE(QueriesTest);

TYPED_TEST(QueriesTest, EveryStatementPreparesAgainstTheMigratedSchema) {
  Preparer p(TypeParam::kEngine, this->tdb_->Target());
  EXPECT_THAT(p.PrepareAll(queries::Declarations(), queries::Statements(TypeParam::kEngine)), IsEmpty());
  EXPECT_THAT(p.PrepareAll(SampleDeclarations(), SampleStatements(TypeParam::kEngine)), IsEmpty());
  // The check has teeth: a column the schema lacks, or a second statement, is refused.
  EXPECT_THAT(p.Prepare("-- name: X :one\nSELECT no_such_column FROM books\n"), HasSubstr("no_such_column"));
  // Only a non-empty answer is expected, since the wording differs: on SQLite it is the Preparer's
  // own text, on Postgres the server's.
  EXPECT_THAT(p.Prepare("-- name: X :one\nSELECT 1 FROM books; SELECT 2 FROM books\n"), Not(IsEmpty()));
}

TYPED_TEST(QueriesTest, ParametersBindByNameWhateverOrderTheTextUses) {
  models::Book a = this->NewBook(this->h1_, "a");
  models::Book b = this->NewBook(this->h1_, "b");
  EXPECT_EQ(a.HouseholdID, this->h1_);
  EXPECT_EQ(a.Name, "a");

  // The texts put the new name before the keys (and SQLite the keys in the
  // other order than the record's): each still lands on its own column.
  models::Book renamed = this->q().RenameBook(this->ctx_, {.ID = a.ID, .HouseholdID = this->h1_, .Name = "renamed"});
  EXPECT_EQ(renamed.ID, a.ID);
  EXPECT_EQ(renamed.HouseholdID, this->h1_);
  EXPECT_EQ(renamed.Name, "renamed");
  // Keys of different rows must not match by accident.
  EXPECT_THAT([&] { this->q().RenameBook(this->ctx_, {.ID = a.ID, .HouseholdID = this->h2_, .Name = "x"}); },
              dbtest::ThrowsCode(ErrNoRows));
  // Here the two IDs change places. If the keys were bound the wrong way round, this call would
  // find the book; bound by name, it finds no row.
  EXPECT_THAT([&] { this->q().RenameBook(this->ctx_, {.ID = this->h1_, .HouseholdID = a.ID, .Name = "x"}); },
              dbtest::ThrowsCode(ErrNoRows));
  // Ids lists a first, yet b is expected first, so the order comes from the statement and not from
  // the list.
  auto rows = this->q().ListBooksByIDs(this->ctx_, {.HouseholdID = this->h1_, .Ids = {a.ID, b.ID}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "b");
  EXPECT_EQ(rows[1].Name, "renamed");
}

TYPED_TEST(QueriesTest, ListsExpandForAnyNumberOfElements) {
  models::Book a = this->NewBook(this->h1_, "aa");
  models::Book b = this->NewBook(this->h1_, "bbb");
  models::Book c = this->NewBook(this->h2_, "c");
  // Names are limited to household one and to the pattern, whereas the length counts all listed
  // books. With a, b and c, names are "aa" and "bbb" but the length is 2 + 3 + 1 = 6, as c belongs
  // to household two. An unknown ID adds nothing, a repeated one counts once, and an empty list
  // gives no rows and 0.
  struct Case {
    std::vector<Uuid> ids;
    std::optional<std::string> like;
    std::vector<std::string> names;  // of household one
    int64_t length;                  // of every listed book
  } cases[] = {
      {{}, std::nullopt, {}, 0},
      {{b.ID}, std::nullopt, {"bbb"}, 3},
      {{a.ID, b.ID, c.ID, Uuid::New()}, std::nullopt, {"aa", "bbb"}, 6},
      {{a.ID, b.ID, c.ID}, "b%", {"bbb"}, 6},
      {{a.ID, a.ID}, std::nullopt, {"aa"}, 2},
  };
  for (const auto& tc : cases) {
    auto rows = this->q().ListBooksByIDs(this->ctx_, {.HouseholdID = this->h1_, .Ids = tc.ids, .NameLike = tc.like});
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.Name);
    EXPECT_EQ(names, tc.names) << tc.ids.size() << " ids";
    EXPECT_EQ(this->q().SumNameLengths(this->ctx_, tc.ids), tc.length) << tc.ids.size() << " ids";
  }
}

TYPED_TEST(QueriesTest, SingleParametersNoParametersAndRowCounts) {
  models::Book a = this->NewBook(this->h1_, "a");
  this->NewBook(this->h1_, "b");
  this->NewBook(this->h2_, "c");
  EXPECT_EQ(this->q().CountBooks(this->ctx_), 3);
  // One value standing in two places.
  EXPECT_EQ(this->q().CountHouseholdBooks(this->ctx_, this->h1_), 2);
  // The result is the number of rows removed, so deleting the same book again gives 0 and is no
  // error.
  EXPECT_EQ(this->q().DeleteBook(this->ctx_, a.ID), 1);
  EXPECT_EQ(this->q().DeleteBook(this->ctx_, a.ID), 0);
  EXPECT_EQ(this->q().CountHouseholdBooks(this->ctx_, this->h1_), 1);
}

TYPED_TEST(QueriesTest, BatchesReportEveryElement) {
  models::Book taken = this->NewBook(this->h1_, "taken");
  // The middle item reuses the ID of a stored book, so it must fail while the item after it still
  // succeeds.
  std::vector<CreateBookParams> items = {{Uuid::New(), this->h1_, "x"},
                                         {taken.ID, this->h1_, "duplicate"},
                                         {Uuid::New(), this->h2_, "y"}};
  std::vector<std::string> outcomes;
  this->q().CreateBookBatch(this->ctx_, items).Exec([&](int i, const platform::Error* err) {
    outcomes.push_back(std::to_string(i) + (err ? (IsUniqueViolation(*err) ? " unique" : " other") : " ok"));
  });
  EXPECT_THAT(outcomes, ElementsAre("0 ok", "1 unique", "2 ok"));

  std::vector<CreateBookParams> more = {{Uuid::New(), this->h1_, "p"}, {Uuid::New(), this->h2_, "q"}};
  std::vector<std::string> names;
  // The index i is the position in the input, which lets a returned row be compared with the item
  // that made it. An ASSERT failing here leaves only this callback, not the test.
  this->q().CreateBookReturning(this->ctx_, more).QueryRow([&](int i, BookNameRow& row, const platform::Error* err) {
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(row.ID, more[i].ID);
    names.push_back(row.Name);
  });
  EXPECT_THAT(names, ElementsAre("p", "q"));
  // The books are "taken", "x", "y", "p" and "q". The duplicate added none, and its failure did
  // not undo its neighbours.
  EXPECT_EQ(this->q().CountBooks(this->ctx_), 5);
}

TYPED_TEST(QueriesTest, EngineOnlyStatementsRunOnTheirEngine) {
  models::Book a = this->NewBook(this->h1_, "a");
  // The branch has to be chosen at compile time: LockBook does not exist on SQLite's Queries, so
  // an ordinary if would not compile there.
  if constexpr (TypeParam::kEngine == Engine::Postgres) {
    InTx(this->DB(), this->ctx_, [&](Tx& tx) { EXPECT_EQ(this->q().WithTx(tx).LockBook(this->ctx_, a.ID), a.ID); });
  } else {
    // The creation time differs on each run, so only the length of the text is compared, 23
    // characters down to the milliseconds.
    EXPECT_EQ(this->q().BookCreatedText(this->ctx_, a.ID).size(), std::string("2024-03-05 09:05:03.007").size());
  }
}

// A code of the test's own, so the error caught below cannot be one that the database raised.
inline const platform::ErrorCode ErrStop{"stop here"};

TYPED_TEST(QueriesTest, InTxCommitsOnReturnAndRollsBackOnThrow) {
  auto& database = this->DB();
  const auto& q = this->q();
  // InTx hands back what the callback returns, here the second book. Writes must go through
  // WithTx(tx), because q itself stays bound to the database and would run outside the
  // transaction.
  models::Book kept = InTx(database, this->ctx_, [&](Tx& tx) {
    auto qt = q.WithTx(tx);
    qt.CreateBook(this->ctx_, {Uuid::New(), this->h1_, "first"});
    return qt.CreateBook(this->ctx_, {Uuid::New(), this->h1_, "second"});
  });
  EXPECT_EQ(kept.Name, "second");
  EXPECT_EQ(q.CountBooks(this->ctx_), 2);

  // A throw rolls everything back and reaches the caller unchanged.
  EXPECT_THAT(
      [&] {
        InTx(database, this->ctx_, [&](Tx& tx) {
          q.WithTx(tx).CreateBook(this->ctx_, {Uuid::New(), this->h1_, "dropped"});
          throw platform::Error(ErrStop);
        });
      },
      dbtest::ThrowsCode(ErrStop));
  // So does a failing statement (here a foreign key), after an earlier write.
  EXPECT_THAT(
      [&] {
        InTx(database, this->ctx_, [&](Tx& tx) {
          auto qt = q.WithTx(tx);
          qt.CreateBook(this->ctx_, {Uuid::New(), this->h1_, "dropped too"});
          // The household ID is freshly made and names no row, so the foreign key refuses it after
          // the insert before it has succeeded.
          qt.CreateBook(this->ctx_, {Uuid::New(), Uuid::New(), "orphan"});
        });
      },
      dbtest::ThrowsCode(ErrForeignKeyViolation));
  // Still the two books from the first transaction: neither "dropped" nor "dropped too" was kept.
  EXPECT_EQ(q.CountBooks(this->ctx_), 2);
}

TYPED_TEST(QueriesTest, InReadTxKeepsOneSnapshotAndRefusesWrites) {
  auto& database = this->DB();
  const auto& q = this->q();
  this->NewBook(this->h1_, "before");
  // The callback's second count is returned out of the transaction. NewBook inside it writes
  // through the fixture's own Queries, not through tx, which makes it a separate writer.
  int64_t seen_after_write = InReadTx(database, this->ctx_, [&](Tx& tx) {
    auto qt = q.WithTx(tx);
    EXPECT_EQ(qt.CountBooks(this->ctx_), 1);
    // A writer is not blocked by the open read transaction ...
    this->NewBook(this->h1_, "during");
    // ... and the reader keeps the snapshot it started with.
    return qt.CountBooks(this->ctx_);
  });
  EXPECT_EQ(seen_after_write, 1);
  EXPECT_THAT(
      [&] {
        InReadTx(database, this->ctx_,
                 [&](Tx& tx) { q.WithTx(tx).CreateBook(this->ctx_, {Uuid::New(), this->h1_, "refused"}); });
      },
      dbtest::ThrowsCode(ErrDatabase));
  // The connection goes back to the pool able to write again.
  for (int i = 0; i < 3; ++i) this->NewBook(this->h1_, "after " + std::to_string(i));
  // "before", "during" and the three "after" books make 5; the refused one is not among them.
  EXPECT_EQ(q.CountBooks(this->ctx_), 5);
}

// A repository written once over the Queries type.
class Repository {
 public:
  // The repository is held and destroyed through a pointer to this interface, so the destructor
  // has to be virtual.
  virtual ~Repository() = default;
  virtual Engine Which() const = 0;
  virtual int64_t CountBooks(const platform::Context& ctx) = 0;
};

// The test names no groups to MakeRepository, so Q arrives without statements and serves only to
// tell the engine. The sample's Queries are then built from Q::kEngine.
template <class Q>
class RepositoryOf final : public Repository {
 public:
  RepositoryOf(Database& database, int offset) : q_(SampleQueries<Q::kEngine>::New(database)), offset_(offset) {}
  Engine Which() const override { return Q::kEngine; }
  int64_t CountBooks(const platform::Context& ctx) override { return q_.CountBooks(ctx) + offset_; }

 private:
  SampleQueries<Q::kEngine> q_;
  int offset_;
};

TYPED_TEST(QueriesTest, MakeRepositoryPicksTheEngine) {
  // No interface is named, so it is found as the base class called Repository. The 10 is passed on
  // to the constructor as offset, which with one book makes the 11 expected below.
  std::unique_ptr<Repository> repo = MakeRepository<RepositoryOf>(this->DB(), 10);
  EXPECT_EQ(repo->Which(), TypeParam::kEngine);
  this->NewBook(this->h1_, "a");
  EXPECT_EQ(repo->CountBooks(this->ctx_), 11);
}

}  // namespace
}  // namespace zorv::db::queries::sample
