/*
 * Checks the name and time conversions, the list parameter forms, the statement name line and the
 * sorting of engine error codes. The tests work on literal inputs and open no database, so a
 * failure points at the conversion itself. Table-driven cases print their input when they fail,
 * which tells the rows apart.
 */
#include "db/core/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/core/errors.hpp"
#include "db/core/statement.hpp"

namespace zorv::db {
namespace {

// The rows cover each kind of word boundary: IDs and Ids must both give ids, a digit gets no
// underscore before it (Column1), yet a capital after a digit does (Fill2Value).
TEST(SnakeName, FieldNamesToColumnNames) {
  struct Case {
    std::string_view field, column;
  } cases[] = {
      {"ID", "id"},
      {"BookID", "book_id"},
      {"AmountCents", "amount_cents"},
      {"SfinID", "sfin_id"},
      {"AccessUrl", "access_url"},
      {"Ip", "ip"},
      {"Date_2", "date_2"},
      {"UserID_2", "user_id_2"},
      {"Column1", "column1"},
      {"IDs", "ids"},
      {"Ids", "ids"},
      {"TransactionIDs", "transaction_ids"},
      {"Btrim", "btrim"},
      {"HTTPServer", "http_server"},
      {"IsArchived", "is_archived"},
      {"Fill2Value", "fill2_value"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnakeName(c.field), c.column) << c.field;
}

TEST(TimeText, FormsOfBothEngines) {
  auto t = platform::Timestamp::ParseRFC3339("2024-03-05T09:05:03.007123Z");
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(t);
  EXPECT_EQ(SQLiteTimeText(*t), "2024-03-05 09:05:03.007");
  EXPECT_EQ(PgTimeText(*t), "2024-03-05 09:05:03.007123+00");
  // One microsecond before the epoch must fall on the previous day, which fails if the negative
  // remainder is not borrowed from the day count.
  EXPECT_EQ(SQLiteTimeText(platform::Timestamp{-1}), "1969-12-31 23:59:59.999");

  // An empty rfc3339 means the text must be refused. The rows include a fraction of nine digits,
  // cut to 123456 microseconds, a point with no digits after it, and trailing text after a valid
  // time.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> rfc3339;
  } cases[] = {
      {"2024-03-05 09:05:03.007", "2024-03-05T09:05:03.007Z"},
      {"2024-03-05 09:05:03", "2024-03-05T09:05:03Z"},
      {"2024-03-05 09:05:03.007123+00", "2024-03-05T09:05:03.007123Z"},
      {"2024-03-05 09:05:03.5-05:30", "2024-03-05T14:35:03.5Z"},
      {"2024-03-05T09:05:03Z", "2024-03-05T09:05:03Z"},
      {"2024-03-05 09:05:03.123456789+00", "2024-03-05T09:05:03.123456Z"},
      {"infinity", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-03-05 09:05:03.", std::nullopt},
      {"2024-13-05 09:05:03", std::nullopt},
      {"2024-03-05 09:05:03 junk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeText(c.text);
    if (!c.rfc3339) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      // Comparing in UTC form also checks the direction of the offset: 09:05:03.5 at -05:30 has to
      // come out as 14:35:03.5.
      EXPECT_EQ(got->FormatRFC3339(), *c.rfc3339) << c.text;
    }
  }
}

TEST(ListParameters, ArrayTextAndSliceExpansion) {
  // Quotes and backslashes at the start, middle and end of a word, side by side, and an empty
  // word: the places where copying in runs could lose or double a character.
  std::vector<std::string> words = {"a", "b\"c", "d\\e", "", "\"\\\"", "f\\"};
  EXPECT_EQ(PgArrayText(std::span<const std::string>(words)), R"({"a","b\"c","d\\e","","\"\\\"","f\\"})");
  // The second id is default-made and must still be written out as an element, not left blank.
  std::vector<platform::Uuid> ids = {*platform::Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"), {}};
  EXPECT_EQ(PgArrayText(std::span<const platform::Uuid>(ids)),
            "{0f8fad5b-d9cb-469f-a165-70867728950e,00000000-0000-0000-0000-000000000000}");
  std::vector<int64_t> nums = {1, -2};
  EXPECT_EQ(PgArrayText(std::span<const int64_t>(nums)), "{1,-2}");
  EXPECT_EQ(PgArrayText(std::span<const int64_t>()), "{}");

  // Plain ? marks stand on both sides of the marker and must survive, since their order decides
  // which value each one gets.
  const char* sql = "SELECT 1 FROM t WHERE b = ? AND id IN (/*SLICE:ids*/?) AND c = ?";
  EXPECT_EQ(ExpandSlice(sql, "ids", 3), "SELECT 1 FROM t WHERE b = ? AND id IN (?,?,?) AND c = ?");
  EXPECT_EQ(ExpandSlice(sql, "ids", 1), "SELECT 1 FROM t WHERE b = ? AND id IN (?) AND c = ?");
  EXPECT_EQ(ExpandSlice(sql, "ids", 0), "SELECT 1 FROM t WHERE b = ? AND id IN (NULL) AND c = ?");
  // A list name absent from the SQL must throw; otherwise its values would have no placeholder.
  EXPECT_THROW(ExpandSlice(sql, "names", 2), platform::Error);
}

TEST(Statement, NameLineIsChecked) {
  // Being constexpr, this parses during the build, so the static_asserts also prove that the
  // constructor can run at compile time.
  constexpr Statement ok{"-- name: GetAccount :one\nSELECT 1\n"};
  static_assert(ok.Name() == "GetAccount" && ok.GetKind() == Kind::One && !ok.HasSlice());
  static_assert(Statement("-- name: X :batchexec\nSELECT 1 WHERE id IN (/*SLICE:ids*/?)\n").HasSlice());
  // In order: no name prefix, no SQL, no final newline, an unknown kind, no name, a hyphen in the
  // name, and a kind without its colon.
  for (const char* bad :
       {"SELECT 1\n", "-- name: X :one\n", "-- name: X :one\nSELECT 1", "-- name: X :first\nSELECT 1\n",
        "-- name: :one\nSELECT 1\n", "-- name: X-Y :one\nSELECT 1\n", "-- name: X one\nSELECT 1\n"}) {
    // Built from a run-time pointer, so the constructor throws here instead of stopping the build.
    EXPECT_THROW(Statement{bad}, std::invalid_argument) << bad;
  }
}

// SQLite's extended codes hold the primary code in their low byte: 2067 is 8 * 256 + 19, and 517
// is 2 * 256 + 5. The sort of constraint lies in the upper part, so a bare 19 must give Other.
// Likewise 1544 is 6 * 256 + 8 and counts as ReadOnly, while a bare 8 does not.
TEST(ErrorKinds, FromCodesNeverFromText) {
  EXPECT_EQ(KindFromSQLState("23505"), ErrorKind::Unique);
  EXPECT_EQ(KindFromSQLState("23503"), ErrorKind::ForeignKey);
  EXPECT_EQ(KindFromSQLState("23514"), ErrorKind::Check);
  EXPECT_EQ(KindFromSQLState("23502"), ErrorKind::NotNull);
  EXPECT_EQ(KindFromSQLState("55P03"), ErrorKind::Busy);
  EXPECT_EQ(KindFromSQLState("42P01"), ErrorKind::Other);
  EXPECT_EQ(KindFromSQLiteCode(2067), ErrorKind::Unique);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(KindFromSQLiteCode(1555), ErrorKind::Unique);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(KindFromSQLiteCode(787), ErrorKind::ForeignKey);
  EXPECT_EQ(KindFromSQLiteCode(275), ErrorKind::Check);
  EXPECT_EQ(KindFromSQLiteCode(1299), ErrorKind::NotNull);
  EXPECT_EQ(KindFromSQLiteCode(5), ErrorKind::Busy);       // SQLITE_BUSY
  EXPECT_EQ(KindFromSQLiteCode(517), ErrorKind::Busy);     // SQLITE_BUSY_SNAPSHOT
  EXPECT_EQ(KindFromSQLiteCode(6), ErrorKind::Busy);       // SQLITE_LOCKED
  EXPECT_EQ(KindFromSQLiteCode(13), ErrorKind::Full);      // SQLITE_FULL
  EXPECT_EQ(KindFromSQLState("53100"), ErrorKind::Full);
  EXPECT_EQ(KindFromSQLiteCode(9), ErrorKind::Cancelled);  // SQLITE_INTERRUPT
  EXPECT_EQ(KindFromSQLiteCode(19), ErrorKind::Other);     // a constraint of no known sort
  EXPECT_EQ(KindFromSQLiteCode(11), ErrorKind::Damaged);   // SQLITE_CORRUPT
  EXPECT_EQ(KindFromSQLiteCode(26), ErrorKind::Damaged);   // SQLITE_NOTADB
  EXPECT_EQ(KindFromSQLiteCode(1544), ErrorKind::ReadOnly);  // SQLITE_READONLY_DIRECTORY
  EXPECT_EQ(KindFromSQLiteCode(8), ErrorKind::Other);  // a write in a read-only transaction meets it too
  // A unique message on an error of another kind is still that other kind.
  auto e = MakeEngineError({ErrorKind::Other, "", 1, ""}, "UNIQUE constraint failed: t.x");
  EXPECT_EQ(KindOf(e), ErrorKind::Other);
  EXPECT_FALSE(IsUniqueViolation(e));
}

}  // namespace
}  // namespace zorv::db
