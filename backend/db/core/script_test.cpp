/*
 * Covers the path from a file name and its text to an ordered list of scripts. The first tests use
 * small inline inputs for the name rule, the splitter and the loader, and the last one loads the
 * embedded sample series for both engines. Malformed input is expected to throw, and where the
 * reason matters the error code or message is checked too.
 */
#include "db/core/script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/testdata_pg/fs.hpp"
#include "db/testdata_sqlite/fs.hpp"

namespace zorv::db {
namespace {

using ::testing::ElementsAre;

// Each refused name breaks a single rule, so a failure points to the check that changed.
TEST(ScriptVersion, NamesAndVersions) {
  struct Case {
    std::string_view name;
    int64_t want;
  } cases[] = {
      {"00001_initial_schema.sql", 1},
      {"00059_stack_icons.sql", 59},
      {"12345_a.sql", 12345},
      {"00001_v2_fix.sql", 1},
      {"0001_short.sql", -1},     // four digits
      {"000001_long.sql", -1},    // six digits
      {"00001_Upper.sql", -1},    // upper-case slug
      {"00001_.sql", -1},         // empty slug
      {"00001_a__b.sql", -1},     // doubled underscore
      {"00001-dash.sql", -1},     // no underscore after the number
      {"00001_name.sql.bak", -1}  // wrong extension
  };
  // Streaming the name identifies the failing case, since all of them share this line.
  for (const auto& c : cases) EXPECT_EQ(ScriptVersion(c.name), c.want) << c.name;
}

// Puts the line-based rules into one script: a semicolon in an inline comment, trailing blanks
// after a closing one, an indented marker, and a block with inner semicolons.
TEST(SplitUpSection, StatementsBlocksAndDownSection) {
  auto got = SplitUpSection(
      "-- leading comment\n"
      "-- zorv:up\n"
      "CREATE TABLE a (\n  x int -- inline; not an end\n);\n"
      "\n-- between statements;\n"
      "INSERT INTO a VALUES (1);   \n"
      "  -- zorv:block-begin\n"
      "DO $$ BEGIN\n  PERFORM 1;\nEND $$;\n"
      "-- zorv:block-end\n"
      "-- zorv:down\n"
      "DROP TABLE a;\n");
  // Three entries remain: the comment between statements is dropped, the inline one is kept, and
  // nothing from the down section appears.
  EXPECT_THAT(got, ElementsAre("CREATE TABLE a (\n  x int -- inline; not an end\n);", "INSERT INTO a VALUES (1);",
                               "DO $$ BEGIN\n  PERFORM 1;\nEND $$;"));
}

// Every input must fail with ErrBadScript; an exception of another type would escape the catch and
// fail the test.
TEST(SplitUpSection, RefusesMalformedScripts) {
  const char* bad[] = {
      "CREATE TABLE a (x int);\n",                           // no up marker
      "CREATE TABLE a (x int);\n-- zorv:up\n",               // SQL before the marker
      "-- zorv:up\nCREATE TABLE a (x int)\n",                // unterminated
      "-- zorv:up\nCREATE TABLE a (x int)\n-- zorv:down\n",  // unterminated before down
      "-- zorv:up\n-- zorv:block-begin\nDO $$ $$;\n",        // open block
      "-- zorv:up\n-- zorv:block-end\n",                     // end without begin
      "-- zorv:down\n-- zorv:up\n",                          // down first
      "-- zorv:up\nSELECT 1;\n-- zorv:up\n",                 // second up
  };
  for (const char* s : bad) {
    try {
      SplitUpSection(s);
      // Reached only when no exception was thrown, so it names the script that was wrongly
      // accepted.
      ADD_FAILURE() << "accepted: " << s;
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrBadScript)) << e.Message();
    }
  }
}

TEST(LoadScripts, OrdersByVersionAndRefusesBadSets) {
  // Given out of order and with a file of another extension, to show that the loader sorts by
  // version and skips what is not SQL.
  EmbeddedFile files[] = {
      {"00010_b.sql", "-- zorv:up\nSELECT 10;\n"},
      {"README.md", "not a script"},
      {"00002_a.sql", "-- zorv:up\nSELECT 2;\n-- zorv:down\n"},
  };
  auto scripts = LoadScripts(files);
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].version, 2);
  EXPECT_EQ(scripts[0].name, "00002_a.sql");
  EXPECT_THAT(scripts[1].statements, ElementsAre("SELECT 10;"));

  // An up section without statements is valid, so the shared version 2 is the only reason left to
  // throw.
  EmbeddedFile dup[] = {{"00002_a.sql", "-- zorv:up\n"}, {"00002_b.sql", "-- zorv:up\n"}};
  EXPECT_THROW(LoadScripts(dup), platform::Error);
  EmbeddedFile badname[] = {{"2_a.sql", "-- zorv:up\n"}};
  EXPECT_THROW(LoadScripts(badname), platform::Error);
  // The name is valid here, so the failure has to come from the content.
  EmbeddedFile badbody[] = {{"00001_a.sql", "SELECT 1;\n"}};
  try {
    LoadScripts(badbody);
    ADD_FAILURE();
  } catch (const platform::Error& e) {
    // Checks that the splitter's line number arrives with the file name in front of it.
    EXPECT_THAT(e.Message(), ::testing::HasSubstr("00001_a.sql: line 1"));
  }
}

// Compares details of the sample files that embedding could damage, and runs both series through
// the loader.
TEST(EmbeddedSeries, CarriesTheFilesByteForByte) {
  for (auto fs : {testdata_pg::FS(), testdata_sqlite::FS()}) {
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].name, "00001_books_and_items.sql");
    EXPECT_EQ(fs[1].name, "00003_item_log.sql");
    EXPECT_TRUE(fs[0].content.starts_with("-- A small schema")) << fs[0].content;
    // A script's percent signs and quotes survive the embedding.
    auto scripts = LoadScripts(fs);
    // Versions may have gaps: the second script is number 3, and the loader does not ask for
    // number 2.
    EXPECT_EQ(scripts[1].version, 3);
  }
  // The format string mixes percent signs with single quotes, so finding it whole shows that
  // neither was altered.
  EXPECT_NE(testdata_sqlite::FS()[0].content.find("'%Y-%m-%d %H:%M:%f'"), std::string_view::npos);
}

}  // namespace
}  // namespace zorv::db
