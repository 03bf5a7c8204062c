// The rules of reconciliations that need no storage: dates, the overlap of
// statement periods, the refusal messages, and the statement calendar.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/reconciliation/reconciliation.hpp"

namespace zorv::reconciliation {
namespace {

// Every test of this package runs with New York's rules as the local time
// zone (five hours behind UTC, four in summer; the clocks went back on
// 2024-11-03), set before each of its suites starts and put back after it:
// the test program holds other packages' tests too, which keep the zone they
// were started with.
class NewYorkTime : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    if (!Ours(suite)) return;
    const char* old = std::getenv("TZ");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    set_ = true;
  }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    if (!set_) return;
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    set_ = false;
  }

 private:
  static bool Ours(const ::testing::TestSuite& suite) {
    for (int i = 0; i < suite.total_test_count(); ++i) {
      if (std::string_view(suite.GetTestInfo(i)->file()).find("internal/reconciliation/") != std::string_view::npos)
        return true;
    }
    return false;
  }

  std::optional<std::string> old_;
  bool set_ = false;
};
[[maybe_unused]] const bool kZone = (::testing::UnitTest::GetInstance()->listeners().Append(new NewYorkTime), true);

Timestamp At(const char* rfc3339) { return *Timestamp::ParseRFC3339(rfc3339); }

TEST(Rules, DatesAreReadStrictlyAndTheStartMayEqualTheStatementDate) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"2024-02-29", true},   {"2024-2-29", false},   {"2023-02-29", false},
      {"2024-01-31 ", false}, {" 2024-01-31", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.text).has_value(), c.reads) << '"' << c.text << '"';

  ASSERT_TRUE(parseOptionalDate("").has_value());
  EXPECT_FALSE(parseOptionalDate("")->has_value()) << "an empty start date is none";
  EXPECT_FALSE(parseOptionalDate("2024-13-01").has_value());

  const Date end = *parseDate("2024-01-31");
  EXPECT_NO_THROW(validateDateRange(end, end));
  EXPECT_NO_THROW(validateDateRange(end, std::nullopt));
  try {
    validateDateRange(end, *parseDate("2024-02-01"));
    ADD_FAILURE() << "a start after the statement date was taken";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrInvalidDateRange));
  }
  EXPECT_EQ(sourceOrManual(""), "manual");
  EXPECT_EQ(sourceOrManual("import"), "import");
}

TEST(Rules, StatementPeriodsOverlap) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* statement;
    Opt start;
    const char* otherStatement;
    Opt otherStart;
    bool conflict;
  };
  const Case cases[] = {
      // Against 2024-01-01 .. 2024-01-31.
      {"2024-01-31", std::nullopt, "2024-01-31", "2024-01-01", true},  // the same statement date
      {"2024-02-29", "2024-01-31", "2024-01-31", "2024-01-01", true},  // starts on its last day
      {"2024-02-29", "2024-02-01", "2024-01-31", "2024-01-01", false},
      {"2024-02-29", std::nullopt, "2024-01-31", "2024-01-01", false},  // a later period without a start
      {"2024-01-15", std::nullopt, "2024-01-31", "2024-01-01", true},   // the later one reaches back over it
      {"2023-12-31", "2023-12-01", "2024-01-31", "2024-01-01", false},
      // Against a period known only by its end, 2024-01-31.
      {"2024-01-31", "2024-01-20", "2024-01-31", std::nullopt, true},
      {"2024-01-30", "2024-01-01", "2024-01-31", std::nullopt, false},
      {"2024-02-29", "2024-01-31", "2024-01-31", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datesConflict(c.statement, c.start, c.otherStatement, c.otherStart), c.conflict)
        << c.start.value_or("-") << " .. " << c.statement << " against " << c.otherStart.value_or("-") << " .. "
        << c.otherStatement;
    EXPECT_EQ(datesConflict(c.otherStatement, c.otherStart, c.statement, c.start), c.conflict) << "the other way round";
  }
}

TEST(Rules, RefusalsSayWhatDiffers) {
  EXPECT_EQ((OverlappingReconciliationError{"2024-01-31", "2024-01-01"}.Message()),
            "statement period overlaps with another reconciliation on this account (2024-01-01 \u2013 2024-01-31)");
  EXPECT_EQ((OverlappingReconciliationError{"2024-01-31", std::nullopt}.Message()),
            "statement period overlaps with another reconciliation on this account (ending 2024-01-31)");
  EXPECT_EQ((BalanceMismatchError{900, 800}.Message()),
            "selected transactions total 800 cents; statement expects 900 cents (delta 100)");
  EXPECT_EQ((StartingBalanceMismatchError{1500, 1499}.Message()),
            "starting balance 1499 cents does not match the previous reconciliation's ending balance of 1500 cents "
            "(delta 1)");

  // The refusal travels as an Error carrying its record.
  const platform::Error e = BalanceMismatchError{900, 800}.Err().Wrap("finish");
  ASSERT_NE(e.Payload<BalanceMismatchError>(), nullptr);
  EXPECT_EQ(e.Payload<BalanceMismatchError>()->ActualCents, 800);
  EXPECT_TRUE(e.Is(ErrBalanceMismatch));

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ((BalanceMismatchError{kMin, kMax}.DeltaCents()), kMin) << "a delta past the range stops at its bound";
  EXPECT_EQ((BalanceMismatchError{kMax, -1}.DeltaCents()), kMax);
}

TEST(Rules, MostRecentStatementDate) {
  struct Case {
    int day;
    const char* now;  // the server's clock
    const char* expected;
  };
  const Case cases[] = {
      {15, "2024-01-10T12:00:00-05:00", "2023-12-15"},
      {15, "2024-01-15T12:00:00-05:00", "2024-01-15"},  // a statement closing today has closed
      {15, "2024-01-16T12:00:00-05:00", "2024-01-15"},
      {31, "2024-04-15T12:00:00-04:00", "2024-03-31"},
      {31, "2024-04-30T12:00:00-04:00", "2024-04-30"},
      {31, "2024-03-01T12:00:00-05:00", "2024-02-29"},
      {30, "2024-02-29T12:00:00-05:00", "2024-02-29"},
      {30, "2023-02-28T12:00:00-05:00", "2023-02-28"},
      {1, "2024-01-01T00:30:00-05:00", "2024-01-01"},
      // Already the 15th in UTC, still the 14th on the server's clock.
      {15, "2024-01-15T03:00:00Z", "2023-12-15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mostRecentStatementDate(c.day, At(c.now)).String(), c.expected) << "day " << c.day << " at " << c.now;
  }
  EXPECT_EQ(statementDateIn(2023, 2, 31).String(), "2023-02-28");
  EXPECT_EQ(statementDateIn(2024, 12, 31).String(), "2024-12-31");
}

TEST(Rules, ALatestStatementCoversTheExpectedOneWithinFiveDaysOfHours) {
  struct Case {
    const char* latest;
    const char* expected;
    bool covered;
  };
  const Case cases[] = {
      {"2024-06-25", "2024-06-30", true},
      {"2024-06-24", "2024-06-30", false},
      {"2024-07-31", "2024-06-30", true},
      {"2024-06-30", "2024-06-30", true},
      // The clocks went back on 2024-11-03: five calendar days are 121 hours.
      {"2024-10-31", "2024-11-05", false},
      {"2024-11-01", "2024-11-05", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coversStatement(*parseDate(c.latest), *parseDate(c.expected)), c.covered)
        << c.latest << " for " << c.expected;
  }
}

}  // namespace
}  // namespace zorv::reconciliation
