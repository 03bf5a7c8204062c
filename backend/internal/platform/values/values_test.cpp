/*
 * Checks Date and Timestamp through fixed tables and worked examples. Accepted date text must come
 * back unchanged from String, and each timestamp in the format table is both written and read.
 * Other cases cover leap years, month overflow, zone offsets, refused input and values just before
 * 1970, where truncating and rounding down give different answers.
 */
#include "internal/platform/values/values.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

TEST(Date, ParseTable) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (auto [text, ok] : std::initializer_list<Case>{
           {"2024-02-29", true},   // leap year
           {"2023-02-29", false},  // not a leap year
           {"1900-02-29", false},  // century, not leap
           {"2000-02-29", true},   // 400-year leap
           {"2024-04-31", false},
           {"2024-12-31", true},
           {"2024-13-01", false},
           {"2024-00-10", false},
           {"2024-01-00", false},
           {"0000-01-01", false},  // no year 0 on PostgreSQL (a stored one is read: ParseStored)
           {"0001-01-01", true},
           {"9999-12-31", true},
           {"2024-1-05", false},
           {"2024-01-5", false},
           {"2024/01/05", false},
           {"2024-01-05 ", false},
           {"+024-01-05", false},
           {"2024-01-05T00:00:00Z", false},
           {"", false},
       }) {
    auto d = Date::Parse(text);
    EXPECT_EQ(d.has_value(), ok) << text;
    // ParseStored must agree with Parse on each row but the one for year 0000, which it alone
    // accepts.
    EXPECT_EQ(Date::ParseStored(text).has_value(), ok || text == "0000-01-01") << text;
    if (d) {
      // Each day has a single accepted spelling, so the output must equal the input.
      EXPECT_EQ(d->String(), text);
    }
  }
}

TEST(Date, EpochAndParts) {
  EXPECT_EQ(Date::Parse("1970-01-01")->days, 0);
  EXPECT_EQ(Date::Parse("1969-12-31")->days, -1);
  Date d = *Date::Parse("2024-03-01");
  EXPECT_EQ(d.Year(), 2024);
  EXPECT_EQ(d.Month(), 3);
  EXPECT_EQ(d.Day(), 1);
  EXPECT_EQ(d.Weekday(), 5);  // a Friday
  EXPECT_EQ(Date::FromYMD(2024, 3, 1), d);
  // One day back from March 1 crosses into the leap day; the 365 days ahead hold no February 29,
  // so they make an exact year.
  EXPECT_EQ((d - 1).String(), "2024-02-29");
  EXPECT_EQ((d + 365).String(), "2025-03-01");
  EXPECT_EQ(*Date::Parse("2025-03-01") - d, 365);
  EXPECT_LT(d - 1, d);
}

TEST(Date, FromYMDCountsOnPastTheMonthEnd) {
  // February 2024 has 29 days, so day 30 is one past its end.
  EXPECT_EQ(Date::FromYMD(2024, 2, 30).String(), "2024-03-01");
  EXPECT_EQ(Date::FromYMD(2024, 13, 1).String(), "2025-01-01");
  // Month 0 is the December before, and day 0 below is the last day of the month before.
  EXPECT_EQ(Date::FromYMD(2024, 0, 1).String(), "2023-12-01");
  EXPECT_EQ(Date::FromYMD(2024, 3, 0).String(), "2024-02-29");
  EXPECT_EQ(Date::FromYMD(999, 1, 2).String(), "0999-01-02");
  EXPECT_EQ(Date::FromYMD(10000, 1, 2).String(), "10000-01-02");
  EXPECT_EQ(Date::DaysInMonth(2024, 2), 29);
  // 2100 is divisible by 100 but not by 400, so it is no leap year.
  EXPECT_EQ(Date::DaysInMonth(2100, 2), 28);
  EXPECT_EQ(Date::DaysInMonth(2024, 4), 30);
}

TEST(Timestamp, FormatRFC3339) {
  struct Case {
    int64_t micros;
    std::string_view text;
  };
  // The 2024 rows start from 19'783 days of 86'400 seconds plus 43'200 seconds, which is noon. The
  // -1 row needs the day and the time of day to round down together.
  for (auto [micros, text] : std::initializer_list<Case>{
           {0, "1970-01-01T00:00:00Z"},
           {1'709'294'400'000'000, "2024-03-01T12:00:00Z"},
           {1'709'294'400'250'000, "2024-03-01T12:00:00.25Z"},
           {1'709'294'400'000'001, "2024-03-01T12:00:00.000001Z"},
           {-1, "1969-12-31T23:59:59.999999Z"},
       }) {
    EXPECT_EQ(Timestamp{micros}.FormatRFC3339(), text);
    // Comparing the optional itself makes a failed parse a test failure, with no dereference of an
    // empty value.
    EXPECT_EQ(Timestamp::ParseRFC3339(text), Timestamp{micros}) << text;
  }
}

TEST(Timestamp, ParseRFC3339) {
  const Timestamp noon{1'709'294'400'000'000};
  // An offset is taken off the local time: 13:30 less 1:30, and 07:00 plus 5:00 below, are both
  // noon UTC.
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-03-01T13:30:00+01:30"), noon);
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-03-01T07:00:00-05:00"), noon);
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-03-01t12:00:00z"), noon);
  // The extra digits are cut, not rounded: rounding would give 123'457.
  EXPECT_EQ(Timestamp::ParseRFC3339("2024-03-01T12:00:00.123456789Z"), Timestamp{noon.micros + 123'456});
  for (std::string_view bad : {
           "2024-03-01T12:00:00",   // no zone
           "2024-03-01 12:00:00Z",  // space separator
           "2024-03-01T24:00:00Z",  // hour out of range
           "2024-03-01T12:60:00Z",
           "2024-03-01T12:00:60Z",
           "2024-02-30T12:00:00Z",   // no such day
           "2024-03-01T12:00:00.Z",  // empty fraction
           "2024-03-01T12:00:00.1234567891Z",
           "2024-03-01T12:00:00+0100",  // offset without colon
           "2024-03-01T12:00:00Zjunk",
           "",
       }) {
    EXPECT_FALSE(Timestamp::ParseRFC3339(bad)) << bad;
  }
}

TEST(Timestamp, TimePointConversionKeepsMicroseconds) {
  Timestamp t{1'709'294'400'123'456};
  EXPECT_EQ(Timestamp::FromTimePoint(t.TimePoint()), t);
  EXPECT_EQ(t.UnixSeconds(), 1'709'294'400);
  // Plain division would give 0 here, and the next line would then show 1970-01-01.
  EXPECT_EQ(Timestamp{-1}.UnixSeconds(), -1);
  EXPECT_EQ(Timestamp{-1}.UTCDate().String(), "1969-12-31");
  EXPECT_EQ(t.UTCDate().String(), "2024-03-01");
  // A day's midnight falls on that day, on either side of 1970.
  EXPECT_EQ(Timestamp::FromUTCDate(t.UTCDate()).FormatRFC3339(), "2024-03-01T00:00:00Z");
  EXPECT_EQ(Timestamp::FromUTCDate(Timestamp{-1}.UTCDate()).FormatRFC3339(), "1969-12-31T00:00:00Z");
}

}  // namespace
}  // namespace zorv::platform
