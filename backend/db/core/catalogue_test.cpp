// The catalogue: parsing of the .sql files, the placeholder lexer, the
// rewriting of named placeholders, and the check of declarations against
// both engines' SQL.

#include "db/core/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/core/declare.hpp"
#include "db/core/errors.hpp"

namespace zorv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests the catalogue from raw text to compiled statement: short SQL strings are scanned for
// placeholders, split into named blocks, rewritten with numbered placeholders and compared with
// declarations. The parameter structs reach the code through ShapeOf, and the order of their
// described fields fixes the numbers the expected texts contain. Small helpers build one block,
// one declaration or a pair of catalogues. The SQL is handled purely as text and no statement is
// run on a database. Table-driven tests attach the case's text or label to a failed check, so a
// broken row names itself.
struct TwoKeysParams {
  platform::Uuid ID;
  platform::Uuid BookID;
  std::string Name;
};
// The order listed here is the numbering the compile tests expect: ID is 1, BookID is 2, Name is
// 3. Placeholders use the snake_case form, so :book_id stands for BookID.
BOOST_DESCRIBE_STRUCT(TwoKeysParams, (), (ID, BookID, Name))

struct ListParams {
  platform::Uuid BookID;
  // ShapeOf marks this field as a list, because IsListParam holds for a vector of Uuid. That mark
  // is what separates the two engines' expected texts for :ids further down.
  std::vector<platform::Uuid> Ids;
};
BOOST_DESCRIBE_STRUCT(ListParams, (), (BookID, Ids))

std::vector<std::string> Names(std::string_view sql, Engine e) {
  std::vector<std::string> out;
  for (const auto& p : FindPlaceholders(sql, e)) out.push_back(p.name.empty() ? "<positional>" : p.name);
  return out;
}

// Every :no sits where the lexer must not look: in strings, quoted identifiers, comments or
// dollar-quoted bodies. The engines differ in places: PostgreSQL nests block comments and lets a
// backslash escape the quote in E'...', so :no' there is still inside the string. A bare ? counts
// as positional on SQLite only. The $1 in a$1 belongs to an identifier, and neither ::uuid nor x:y
// holds a placeholder.
TEST(FindPlaceholders, SkipsLiteralsCommentsAndCasts) {
  struct Case {
    const char* sql;
    Engine engine;
    // Names in the order they stand in the text; an empty list means the lexer must find nothing.
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT * FROM t WHERE id = :id AND book_id = :book_id", Engine::Postgres, {"id", "book_id"}},
      {"SELECT :ids::uuid[], x::text, CAST(:a AS int)", Engine::Postgres, {"ids", "a"}},
      {"SELECT ':no', 'it''s :no', \":no\" FROM t WHERE a = :yes", Engine::SQLite, {"yes"}},
      {"SELECT E'\\' :no' , :yes", Engine::Postgres, {"yes"}},
      {"SELECT 1 -- :no\n, :yes /* :no /* :no */ :no */ , :yes2", Engine::Postgres, {"yes", "yes2"}},
      {"SELECT 1 /* :no */ , :yes", Engine::SQLite, {"yes"}},
      {"SELECT $body$ :no $1 $body$, $1, :yes", Engine::Postgres, {"<positional>", "yes"}},
      {"SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), `:no`, ?, ?2", Engine::SQLite, {"<positional>", "<positional>"}},
      {"SELECT a$1, x:y FROM t", Engine::Postgres, {}},
      {"SELECT ? FROM t", Engine::Postgres, {}},  // an operator on PostgreSQL (jsonb)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.sql, c.engine), c.want) << c.sql;
  }
}

TEST(Catalogue, SplitsFilesIntoNamedBlocks) {
  const EmbeddedFile files[] = {
      {"a.sql",
       "-- Header comment.\n\n-- name: GetThing :one\nSELECT 1\nFROM t;\n\n\n-- name: ListThings   :many  \n"
       "-- a comment inside\nSELECT 2;\n"},
      {"b.sql", "-- name: DeleteThing :execrows\nDELETE FROM t"},
  };
  Catalogue cat(Engine::SQLite, files);
  EXPECT_THAT(cat.Problems(), IsEmpty());
  // The header comment of a.sql stands before the first name line and belongs to no block, so it
  // adds neither a block nor a problem.
  ASSERT_EQ(cat.Blocks().size(), 3u);
  const SqlBlock* get = cat.Find("GetThing");
  // An ASSERT rather than an EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->kind, Kind::One);
  // The blank lines between this block and the next are dropped, and the text ends in a single
  // newline.
  EXPECT_EQ(get->text, "-- name: GetThing :one\nSELECT 1\nFROM t;\n");
  EXPECT_EQ(get->line, 3);
  // The name line is rewritten in its normal form, so the extra spaces around :many disappear,
  // while a comment inside the block stays in the text.
  EXPECT_EQ(cat.Find("ListThings")->text, "-- name: ListThings :many\n-- a comment inside\nSELECT 2;\n");
  // The source has no final newline; the block gets one, so texts end alike wherever they stood in
  // their file.
  EXPECT_EQ(cat.Find("DeleteThing")->text, "-- name: DeleteThing :execrows\nDELETE FROM t\n");
  EXPECT_EQ(cat.Find("DeleteThing")->file, "b.sql");
  EXPECT_EQ(cat.Find("Nothing"), nullptr);
  // The texts are valid statements.
  EXPECT_EQ(Statement(get->text).GetKind(), Kind::One);
}

TEST(Catalogue, ReportsMalformedFiles) {
  struct Case {
    const char* content;
    const char* problem;
  } cases[] = {
      {"SELECT 1;\n-- name: A :one\nSELECT 1;\n", "a.sql:1: SQL outside a \"-- name:\" block"},
      {"-- name: A :single\nSELECT 1;\n", "a.sql:1: malformed name line"},
      {"-- name: A\nSELECT 1;\n", "malformed name line"},
      {"-- name: A-B :one\nSELECT 1;\n", "malformed name line"},
      {"-- name: A :one\n-- only a comment\n\n-- name: B :one\nSELECT 1;\n", "a.sql:1: statement A has no SQL"},
      {"-- name: A :one\nSELECT 1;\n-- name: A :many\nSELECT 2;\n", "a.sql:3: statement A is already defined at a.sql:1"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile files[] = {{"a.sql", c.content}};
    Catalogue cat(Engine::Postgres, files);
    // ElementsAre with one matcher demands exactly one problem, so a fault must not set off
    // follow-on reports. For instance, the unknown kind :single is reported once, and the SELECT
    // left beneath that line is not reported as SQL outside a block.
    EXPECT_THAT(cat.Problems(), ElementsAre(HasSubstr(c.problem))) << c.content;
  }
}

TEST(Catalogue, ReadsTheSharedFilesAndItsEnginesOwn) {
  const EmbeddedFile files[] = {
      {"a.sql", "-- name: Get :one\nSELECT 1;\n"},
      {"postgres/a.sql", "-- name: Now :one\nSELECT now();\n"},
      {"sqlite/a.sql", "-- name: Now :one\nSELECT strftime('%s', 'now');\n"},
  };
  for (Engine e : {Engine::Postgres, Engine::SQLite}) {
    Catalogue cat(e, files);
    EXPECT_THAT(cat.Problems(), IsEmpty());
    // Three blocks exist in the files but two are kept: the other engine's folder is skipped,
    // which is why the two Now statements do not clash.
    ASSERT_EQ(cat.Blocks().size(), 2u);
    EXPECT_EQ(cat.Find("Get")->file, "a.sql");
    EXPECT_EQ(cat.Find("Now")->file, e == Engine::Postgres ? "postgres/a.sql" : "sqlite/a.sql");
  }

  // A shared text and an engine's own for one statement, or a folder of no
  // engine, is an error.
  const EmbeddedFile twice[] = {{"a.sql", "-- name: Get :one\nSELECT 1;\n"},
                                {"sqlite/a.sql", "-- name: Get :one\nSELECT 2;\n"},
                                {"mysql/a.sql", "-- name: Get :one\nSELECT 3;\n"}};
  // Problems come in file order. The mysql file is reported for its folder alone; its own Get does
  // not add a second duplicate report.
  EXPECT_THAT(Catalogue(Engine::SQLite, twice).Problems(),
              ElementsAre(HasSubstr("sqlite/a.sql:1: statement Get is already defined at a.sql:1"),
                          HasSubstr("mysql/a.sql: a folder of no engine")));
}

SqlBlock Block(std::string sql, Kind kind = Kind::One) {
  return SqlBlock{"Stmt", kind, "x.sql", 1, "-- name: Stmt :" + std::string(KindName(kind)) + "\n" + sql + "\n"};
}

TEST(CompileStatement, NumbersFollowTheFieldsNotTheText) {
  struct Case {
    const char* sql;
    Engine engine;
    // Points at the static object inside ShapeOf, made once per type, so it outlives the table.
    const ParamShape* shape;
    const char* want;
  } cases[] = {
      {"UPDATE t SET name = :name WHERE book_id = :book_id AND id = :id", Engine::Postgres,
       &ShapeOf<TwoKeysParams>(), "UPDATE t SET name = $3 WHERE book_id = $2 AND id = $1"},
      {"UPDATE t SET name = :name WHERE book_id = :book_id AND id = :id", Engine::SQLite, &ShapeOf<TwoKeysParams>(),
       "UPDATE t SET name = ?3 WHERE book_id = ?2 AND id = ?1"},
      {"SELECT :name, :id::uuid, :book_id, :name", Engine::Postgres, &ShapeOf<TwoKeysParams>(),
       "SELECT $3, $1::uuid, $2, $3"},
      {"SELECT * FROM t WHERE id = ANY(:ids::uuid[]) AND book_id = :book_id", Engine::Postgres,
       &ShapeOf<ListParams>(), "SELECT * FROM t WHERE id = ANY($2::uuid[]) AND book_id = $1"},
      {"SELECT * FROM t WHERE id IN (:ids) AND book_id = :book_id", Engine::SQLite, &ShapeOf<ListParams>(),
       "SELECT * FROM t WHERE id IN (/*SLICE:ids*/?2) AND book_id = ?1"},
      {"SELECT * FROM t WHERE book_id = :book_id OR parent = :book_id", Engine::SQLite,
       &ShapeOf<platform::Uuid>(), "SELECT * FROM t WHERE book_id = ?1 OR parent = ?1"},
      {"SELECT * FROM t WHERE id IN (:ids)", Engine::SQLite, &ShapeOf<std::vector<platform::Uuid>>(),
       "SELECT * FROM t WHERE id IN (/*SLICE:ids*/?1)"},
      {"SELECT count(*) FROM t WHERE note <> ':x'", Engine::Postgres, &ShapeOf<void>(),
       "SELECT count(*) FROM t WHERE note <> ':x'"},
  };
  for (const auto& c : cases) {
    std::string got = CompileStatement(c.engine, Block(c.sql), *c.shape);
    // The name line passes through unchanged; the rewriting touches the SQL below it.
    EXPECT_EQ(got, "-- name: Stmt :one\n" + std::string(c.want) + "\n") << c.sql;
  }
}

TEST(CompileStatement, RefusesPlaceholdersThatNameNoField) {
  struct Case {
    const char* sql;
    Engine engine;
    const ParamShape* shape;
    const char* error;
  } cases[] = {
      {"SELECT :id, :book_id, :nmae", Engine::Postgres, &ShapeOf<TwoKeysParams>(),
       "placeholder :nmae names no field of P (fields: id, book_id, name)"},
      {"SELECT :id, :book_id", Engine::SQLite, &ShapeOf<TwoKeysParams>(), "P has fields the text never names: name"},
      {"SELECT $1, :id, :book_id, :name", Engine::Postgres, &ShapeOf<TwoKeysParams>(),
       "positional placeholder \"$1\""},
      {"SELECT ?, :id, :book_id, :name", Engine::SQLite, &ShapeOf<TwoKeysParams>(), "positional placeholder \"?\""},
      {"SELECT :a, :b", Engine::Postgres, &ShapeOf<platform::Uuid>(),
       "placeholders :a and :b but the statement takes a single P"},
      {"SELECT 1", Engine::SQLite, &ShapeOf<platform::Uuid>(), "the statement takes a P but its text names no parameter"},
      {"SELECT :a", Engine::SQLite, &ShapeOf<void>(), "placeholder :a but the statement takes no parameters"},
  };
  for (const auto& c : cases) {
    try {
      // The last argument is the type name quoted in messages, hence "P has fields ..." in the
      // expected errors.
      CompileStatement(c.engine, Block(c.sql), *c.shape, "P");
      // Reached only when nothing was thrown. ADD_FAILURE records the miss and lets the remaining
      // rows run.
      ADD_FAILURE() << c.sql << ": accepted";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrDatabase));
      EXPECT_THAT(e.Message(), HasSubstr("statement Stmt (x.sql:1): ")) << c.sql;
      EXPECT_THAT(e.Message(), HasSubstr(c.error)) << c.sql;
    }
  }
}

// A declaration list and two one-file catalogues, as the check sees them.
struct Fixture {
  std::vector<Declaration> declared;
  std::string pg, sqlite;
  std::vector<std::string> Check() const {
    // EmbeddedFile holds views, so the strings and arrays must last until CheckCatalogue returns;
    // as members and locals they do. Both files are called q.sql, so a problem has to name the
    // engine to be told apart.
    const EmbeddedFile pg_files[] = {{"q.sql", pg}};
    const EmbeddedFile sqlite_files[] = {{"q.sql", sqlite}};
    return CheckCatalogue(declared, Catalogue(Engine::Postgres, pg_files), Catalogue(Engine::SQLite, sqlite_files));
  }
};

Declaration Decl(std::string_view name, Kind kind, const ParamShape& shape, bool pg = true, bool sqlite = true) {
  // The type name is fixed whatever the shape, which matters only for messages that quote it; the
  // tests expecting it pass the TwoKeysParams shape. The shape is taken by address, so callers
  // hand in the static one from ShapeOf.
  return Declaration{name, kind, pg, sqlite, "TwoKeysParams", &shape};
}

TEST(CheckCatalogue, ASoundCatalogueHasNoProblems) {
  // Lock is declared for PostgreSQL only, so its absence from the SQLite text is no problem. Get
  // names its fields in a different order on each engine, which is allowed too.
  Fixture f{{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>()), Decl("Count", Kind::One, ShapeOf<void>()),
             Decl("Lock", Kind::One, ShapeOf<platform::Uuid>(), true, false)},
            "-- name: Get :one\nSELECT * FROM t WHERE id = :id AND book_id = :book_id AND name = :name\n"
            "-- name: Count :one\nSELECT count(*) FROM t\n"
            "-- name: Lock :one\nSELECT id FROM t WHERE id = :id FOR UPDATE\n",
            "-- name: Get :one\nSELECT * FROM t WHERE name = :name AND book_id = :book_id AND id = :id\n"
            "-- name: Count :one\nSELECT count(*) FROM t\n"};
  EXPECT_THAT(f.Check(), IsEmpty());
}

TEST(CheckCatalogue, FindsEveryKindOfMismatch) {
  // This text and the next are both valid for TwoKeysParams, so a row can spoil one side, or the
  // declaration, and leave the rest sound.
  const std::string get_pg = "-- name: Get :one\nSELECT :id, :book_id, :name\n";
  const std::string get_sqlite = "-- name: Get :one\nSELECT :name, :book_id, :id\n";
  struct Case {
    const char* what;
    Fixture f;
    const char* problem;
  } cases[] = {
      {"missing on SQLite",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg, ""},
       "Get: no SQLite SQL (a \"-- name: Get :one\" block)"},
      {"missing on PostgreSQL",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, "", get_sqlite},
       "Get: no PostgreSQL SQL"},
      {"kinds differ",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg,
        "-- name: Get :many\nSELECT :name, :book_id, :id\n"},
       "Get: declared :one but the SQLite SQL is :many (q.sql:1)"},
      {"placeholder names no field",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, "-- name: Get :one\nSELECT :id, :bookid, :name\n",
        get_sqlite},
       "PostgreSQL statement Get (q.sql:1): placeholder :bookid names no field of TwoKeysParams"},
      {"field unused",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg, "-- name: Get :one\nSELECT :name, :id\n"},
       "SQLite statement Get (q.sql:1): TwoKeysParams has fields the text never names: book_id"},
      {"block without declaration",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg + "-- name: Extra :exec\nSELECT 1\n", get_sqlite},
       "PostgreSQL statement Extra (q.sql:3) has no declaration"},
      {"engine-only statement present on the other engine",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>(), true, false)}, get_pg, get_sqlite},
       "Get: declared for PostgreSQL only, but SQLite has SQL for it (q.sql:1)"},
      {"declared twice",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>()), Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg,
        get_sqlite},
       "Get: declared more than once"},
      {"malformed file",
       {{Decl("Get", Kind::One, ShapeOf<TwoKeysParams>())}, get_pg, get_sqlite + "-- name: Bad one\nSELECT 1\n"},
       "SQLite q.sql:3: malformed name line"},
  };
  for (const auto& c : cases) {
    // Each row must yield exactly one problem. In the malformed row the bad name line follows the
    // two lines of get_sqlite, hence q.sql:3, and it must not also count as a block without a
    // declaration.
    EXPECT_THAT(c.f.Check(), ElementsAre(HasSubstr(c.problem))) << c.what;
  }
}

TEST(CheckCatalogue, WantsOneSharedTextWhereTheEnginesAgree) {
  const std::vector<Declaration> declared = {Decl("Count", Kind::One, ShapeOf<void>())};
  const std::string count = "-- name: Count :one\nSELECT count(*) FROM t\n";
  auto check = [&](std::span<const EmbeddedFile> files) {
    // Both catalogues get the same files and each picks the shared ones and its own folder, as in
    // a real program.
    return CheckCatalogue(declared, Catalogue(Engine::Postgres, files), Catalogue(Engine::SQLite, files));
  };
  const EmbeddedFile shared[] = {{"q.sql", count}};
  EXPECT_THAT(check(shared), IsEmpty());
  // The same SQL reached through two files is a problem, though the shared file above gives both
  // engines that very text.
  const EmbeddedFile twins[] = {{"postgres/q.sql", count}, {"sqlite/q.sql", count}};
  EXPECT_THAT(check(twins), ElementsAre(HasSubstr("Count: the same text on both engines (postgres/q.sql:1, "
                                                  "sqlite/q.sql:1); keep one in the shared file")));
}

TEST(StatementSet, GivesTheCompiledStatementOrRefuses) {
  const EmbeddedFile files[] = {{"q.sql", "-- name: Get :one\nSELECT :name, :book_id, :id\n"}};
  StatementSet set(Engine::SQLite, files);
  Statement st = set.Get("Get", Kind::One, ShapeOf<TwoKeysParams>());
  // The text names the fields in reverse, so the numbers run 3, 2, 1.
  EXPECT_EQ(st.Text(), "-- name: Get :one\nSELECT ?3, ?2, ?1\n");
  EXPECT_EQ(st.Name(), "Get");
  // The unary plus turns each captureless lambda into a plain function pointer; without it the
  // three would have different types and the braced list would not compile.
  for (auto get : {+[](StatementSet& s) { s.Get("Missing", Kind::One, ShapeOf<TwoKeysParams>()); },
                   +[](StatementSet& s) { s.Get("Get", Kind::Many, ShapeOf<TwoKeysParams>()); },
                   +[](StatementSet& s) { s.Get("Get", Kind::One, ShapeOf<platform::Uuid>()); }}) {
    // In turn: an unknown name, a kind other than the block's, and a single-value shape for a text
    // with three placeholders.
    EXPECT_THROW(get(set), platform::Error);
  }
}

TEST(ExpandNumberedSlice, ReplacesEveryOccurrenceWithNumberedPlaceholders) {
  struct Case {
    const char* sql;
    // first is the number given to the first element and count is how many elements the list has.
    size_t first, count;
    const char* want;
  } cases[] = {
      {"a IN (/*SLICE:ids*/?2) AND b = ?1", 3, 2, "a IN (?3,?4) AND b = ?1"},
      {"a IN (/*SLICE:ids*/?1) OR c IN (/*SLICE:ids*/?1)", 2, 1, "a IN (?2) OR c IN (?2)"},
      {"a IN (/*SLICE:ids*/?1)", 2, 0, "a IN (NULL)"},
  };
  for (const auto& c : cases) {
    std::string sql = c.sql;
    EXPECT_TRUE(ExpandNumberedSlice(sql, "ids", c.first, c.count));
    // With first 3 and count 2, ?2 becomes ?3,?4 and ?1 stays as it was. Markers of the same name
    // all get the same numbers, so both lists in the second row share ?2. An empty list becomes
    // NULL, which keeps the SQL valid, and IN (NULL) is true for no row.
    EXPECT_EQ(sql, c.want);
  }
  std::string plain = "a IN (/*SLICE:ids*/?)";
  // A marker followed by a bare ? has no number to replace, so the call returns false and leaves
  // the text alone.
  EXPECT_FALSE(ExpandNumberedSlice(plain, "ids", 1, 3));
  EXPECT_EQ(plain, "a IN (/*SLICE:ids*/?)");
}

}  // namespace
}  // namespace zorv::db
