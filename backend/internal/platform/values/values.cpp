/*
 * Converts calendar days and points in time to and from text. Date text is checked digit by digit
 * and then turned into a day count, and Timestamp's RFC 3339 functions reuse Date for the day and
 * handle the time of day themselves. Divisions of microseconds round down, so moments before 1970
 * land in the right second and day. Text that does not parse gives nullopt, not an exception.
 */
#include "internal/platform/values/values.hpp"

#include <date/date.h>

#include <ctime>

namespace zorv::platform {
namespace {

// Reads exactly n decimal digits; -1 when any is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  // There is no bounds check: the caller must know that s reaches pos + n. Signs are refused too,
  // so "+024" is no year.
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

date::year_month_day YMD(int32_t days) { return date::year_month_day{date::sys_days{date::days{days}}}; }

void AppendPadded(std::string& out, int v, int width) {
  // Digits are collected lowest first and written out backwards. The sign is not counted in the
  // width: -5 at width 4 gives "-0005".
  char buf[16];
  int n = 0;
  unsigned u = static_cast<unsigned>(v < 0 ? -v : v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Writes v (at most `width` digits) as exactly `width` digits at `at`;
// gives the end. Dates and times of a long list are written through a
// buffer of their own and appended once, not a character at a time.
char* PutDigits(char* at, unsigned v, int width) {
  // Fills from the right, so 7 at width 2 becomes "07"; digits beyond the width would be lost.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return at + width;
}

}  // namespace

bool Date::Valid(int year, int month, int day) {
  return date::year_month_day{date::year{year}, date::month{static_cast<unsigned>(month)},
                              date::day{static_cast<unsigned>(day)}}
      .ok();
}

int Date::DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  auto last =
      date::year_month_day_last{date::year{year}, date::month_day_last{date::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

Date Date::FromYMD(int year, int month, int day) {
  // Normalise the month first, then count days on from the month's first day.
  int m0 = month - 1;
  // Rounds down for months before January: month 0 gives m0 = -1, so (-1 - 11) / 12 = -1 year, and
  // the next line makes it December. The year must be adjusted first, while m0 still holds the
  // full offset.
  year += m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  m0 = ((m0 % 12) + 12) % 12;
  auto first = date::sys_days{date::year{year} / date::month{static_cast<unsigned>(m0 + 1)} / date::day{1}};
  return Date{static_cast<int32_t>(first.time_since_epoch().count() + day - 1)};
}

std::optional<Date> Date::ParseStored(std::string_view s) {
  // The length test comes first, as the indexing here and in Digits relies on it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  // Valid must run before FromYMD, which would turn 2023-02-29 into 2023-03-01 instead of refusing
  // it.
  if (y < 0 || m < 0 || d < 0 || !Valid(y, m, d)) return std::nullopt;
  return FromYMD(y, m, d);
}

std::optional<Date> Date::Parse(std::string_view s) {
  if (s.starts_with("0000")) return std::nullopt;  // no year 0 on PostgreSQL
  return ParseStored(s);
}

Date Date::Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return FromYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string Date::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Date::AppendTo(std::string& out) const {
  auto ymd = YMD(days);
  const int year = static_cast<int>(ymd.year());
  const auto month = static_cast<unsigned>(ymd.month());
  const auto day = static_cast<unsigned>(ymd.day());
  // PutDigits would cut a fifth digit or lose the sign, so these years take the slower path; 10000
  // is written with all five digits.
  if (year < 0 || year > 9999) {
    AppendPadded(out, year, 4);
    out += '-';
    AppendPadded(out, static_cast<int>(month), 2);
    out += '-';
    AppendPadded(out, static_cast<int>(day), 2);
    return;
  }
  char buf[10];
  char* at = PutDigits(buf, static_cast<unsigned>(year), 4);
  *at++ = '-';
  at = PutDigits(at, month, 2);
  *at++ = '-';
  PutDigits(at, day, 2);
  out.append(buf, sizeof buf);
}

int Date::Year() const { return static_cast<int>(YMD(days).year()); }
int Date::Month() const { return static_cast<int>(static_cast<unsigned>(YMD(days).month())); }
int Date::Day() const { return static_cast<int>(static_cast<unsigned>(YMD(days).day())); }
int Date::Weekday() const { return static_cast<int>(date::weekday{SysDays()}.c_encoding()); }

Timestamp Timestamp::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp) {
  // floor, unlike duration_cast, rounds down before 1970 too: one nanosecond before the epoch is
  // -1 microsecond, not 0.
  return Timestamp{std::chrono::floor<std::chrono::microseconds>(tp).time_since_epoch().count()};
}

std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds{micros})};
}

int64_t Timestamp::UnixSeconds() const {
  int64_t s = micros / 1'000'000;
  // Division truncates toward zero, so -1 microsecond would give second 0; the negative remainder
  // moves it to -1.
  if (micros % 1'000'000 < 0) --s;
  return s;
}

Date Timestamp::UTCDate() const {
  int64_t d = micros / 86'400'000'000LL;
  if (micros % 86'400'000'000LL < 0) --d;
  return Date{static_cast<int32_t>(d)};
}

std::string Timestamp::FormatRFC3339() const {
  std::string out;
  AppendRFC3339(out);
  return out;
}

void Timestamp::AppendRFC3339(std::string& out) const {
  Date day = UTCDate();
  // Since UTCDate rounds down, this is from 0 to 86'399'999'999, which the unsigned casts below
  // need. For micros = -1 it is the top value, 23:59:59.999999.
  int64_t in_day = micros - FromUTCDate(day).micros;
  int64_t secs = in_day / 1'000'000;
  int frac = static_cast<int>(in_day % 1'000'000);
  day.AppendTo(out);
  char buf[17];  // "Thh:mm:ss.ffffffZ"
  char* at = buf;
  *at++ = 'T';
  at = PutDigits(at, static_cast<unsigned>(secs / 3600), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(secs / 60 % 60), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(secs % 60), 2);
  if (frac != 0) {
    *at++ = '.';
    // All six digits are written before trimming, so 250'000 becomes ".25" while 1 stays
    // ".000001".
    at = PutDigits(at, static_cast<unsigned>(frac), 6);
    while (at[-1] == '0') --at;  // frac != 0: one of its digits stops this
  }
  *at++ = 'Z';
  out.append(buf, static_cast<size_t>(at - buf));
}

std::optional<Timestamp> Timestamp::ParseRFC3339(std::string_view s) {
  // Nineteen characters of date and time plus a one-letter zone; this keeps the fixed indexes up
  // to s[19] in range.
  if (s.size() < 20) return std::nullopt;
  auto date = Date::Parse(s.substr(0, 10));
  if (!date || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), se = Digits(s, 17, 2);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100'000 microseconds. After six digits scale is 0, so further ones
    // are counted in n but add nothing.
    int64_t scale = 100'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
  }
  int64_t offset_secs = 0;
  // The zone must be the whole rest of the text, which is how trailing characters are refused.
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset_secs = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset_secs = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset gives UTC: 13:30 at +01:30 is 12:00. The day count is widened first
  // because its seconds outgrow 32 bits in 2038.
  int64_t secs = static_cast<int64_t>(date->days) * 86'400 + h * 3600 + mi * 60 + se - offset_secs;
  return Timestamp{secs * 1'000'000 + frac};
}

}  // namespace zorv::platform
