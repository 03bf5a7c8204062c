#pragma once
// Calendar dates and points in time.
//
// Date: a day of the proleptic Gregorian calendar, stored as days since
// 1970-01-01, written "YYYY-MM-DD".
// Timestamp: microseconds since the Unix epoch, UTC, written as RFC 3339 text
// in UTC with "Z" and the fraction of a second without trailing zeros
// ("2024-03-01T12:00:00Z", "2024-03-01T12:00:00.25Z").

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

struct Date {
  int32_t days = 0;  // since 1970-01-01

  // Exactly "YYYY-MM-DD" (four-digit year, two-digit month and day) naming a
  // day that exists in the years 0001 to 9999 (both engines store those);
  // nullopt otherwise.
  static std::optional<Date> Parse(std::string_view s);
  // Parse, also taking the year 0000: for dates read back from a database
  // that stored one before such input was refused.
  static std::optional<Date> ParseStored(std::string_view s);
  // The day with this year, month (1-12) and day (1-31). The parts must name
  // a real day (see Valid); otherwise the day is counted on from the month's
  // start, as calendar arithmetic does (FromYMD(2024, 2, 30) is 2024-03-01).
  static Date FromYMD(int year, int month, int day);
  static bool Valid(int year, int month, int day);
  static int DaysInMonth(int year, int month);
  // Today by the server's local clock and time zone.
  static Date Today();
  // The UTC day of a point in time.
  static Date FromSysDays(std::chrono::sys_days d) { return Date{static_cast<int32_t>(d.time_since_epoch().count())}; }

  [[nodiscard]] std::string String() const;
  // Appends String().
  void AppendTo(std::string& out) const;
  [[nodiscard]] int Year() const;
  [[nodiscard]] int Month() const;    // 1-12
  [[nodiscard]] int Day() const;      // 1-31
  [[nodiscard]] int Weekday() const;  // 0 = Sunday ... 6 = Saturday
  [[nodiscard]] std::chrono::sys_days SysDays() const { return std::chrono::sys_days{std::chrono::days{days}}; }

  [[nodiscard]] Date AddDays(int32_t n) const { return Date{days + n}; }
  friend Date operator+(Date d, int32_t n) { return d.AddDays(n); }
  friend Date operator-(Date d, int32_t n) { return d.AddDays(-n); }
  // Days from b to a.
  friend int32_t operator-(Date a, Date b) { return a.days - b.days; }
  auto operator<=>(const Date&) const = default;
};

struct Timestamp {
  int64_t micros = 0;  // since 1970-01-01T00:00:00Z

  static Timestamp Now();
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point tp);
  static Timestamp FromUnixSeconds(int64_t s) { return Timestamp{s * 1'000'000}; }
  [[nodiscard]] std::chrono::system_clock::time_point TimePoint() const;
  [[nodiscard]] int64_t UnixSeconds() const;  // rounded down

  // RFC 3339 in UTC with "Z"; the fraction of a second only when not zero,
  // without trailing zeros.
  [[nodiscard]] std::string FormatRFC3339() const;
  // Appends FormatRFC3339().
  void AppendRFC3339(std::string& out) const;
  // "YYYY-MM-DDTHH:MM:SS" with an optional fraction (up to 9 digits, cut to
  // microseconds) and "Z" or a "+hh:mm"/"-hh:mm" offset. "t" and "z" are
  // accepted for "T" and "Z".
  static std::optional<Timestamp> ParseRFC3339(std::string_view s);

  // The UTC day this point falls on.
  [[nodiscard]] Date UTCDate() const;
  // Midnight UTC at the start of `d`.
  static Timestamp FromUTCDate(Date d) { return Timestamp{static_cast<int64_t>(d.days) * 86'400'000'000LL}; }

  [[nodiscard]] Timestamp Add(std::chrono::microseconds d) const { return Timestamp{micros + d.count()}; }
  friend Timestamp operator+(Timestamp t, std::chrono::microseconds d) { return t.Add(d); }
  friend Timestamp operator-(Timestamp t, std::chrono::microseconds d) { return t.Add(-d); }
  friend std::chrono::microseconds operator-(Timestamp a, Timestamp b) {
    return std::chrono::microseconds{a.micros - b.micros};
  }
  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace zorv::platform

template <>
struct std::hash<zorv::platform::Date> {
  size_t operator()(zorv::platform::Date d) const noexcept { return std::hash<int32_t>{}(d.days); }
};
template <>
struct std::hash<zorv::platform::Timestamp> {
  size_t operator()(zorv::platform::Timestamp t) const noexcept { return std::hash<int64_t>{}(t.micros); }
};
