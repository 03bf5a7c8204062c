/*
 * Converts values and times between the program's types and the text the two engines take or give.
 * Both time writers split a timestamp with ToCivil, and ParseTimeText reads either form back to
 * microseconds. A list parameter goes one of two ways: PgArrayText packs it into a single literal,
 * while ExpandSlice and ExpandNumberedSlice rewrite the SQL to hold one placeholder per element.
 * Nothing is kept between calls, so the count given to a slice function has to match the values
 * bound afterwards.
 */
#include "db/core/value.hpp"

#include <fmt/format.h>

#include <charconv>

#include "db/core/errors.hpp"

namespace zorv::db {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits micros since the epoch into a civil date and time of day (UTC).
struct Civil {
  platform::Date date;
  int64_t micros_of_day;
};
// C++ division truncates towards zero, so a time before 1970 leaves a negative remainder;
// borrowing a day keeps micros_of_day within 0 to 86,399,999,999. For -1 the day goes from 0 to -1
// and the rest is 86,399,999,999.
Civil ToCivil(platform::Timestamp t) {
  constexpr int64_t day = 86'400'000'000;
  int64_t d = t.micros / day;
  int64_t rem = t.micros % day;
  if (rem < 0) {
    rem += day;
    --d;
  }
  return {platform::Date{static_cast<int32_t>(d)}, rem};
}

// Clears ok on failure and never sets it, so a caller can read several fields and test once. The
// result means nothing unless ok is still true.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// A value that is no list gives 0, the same as an empty list; IsList tells them apart.
size_t ListSize(const Value& v) {
  if (auto* p = std::get_if<std::span<const platform::Uuid>>(&v)) return p->size();
  if (auto* p = std::get_if<std::span<const std::string>>(&v)) return p->size();
  if (auto* p = std::get_if<std::span<const int64_t>>(&v)) return p->size();
  return 0;
}

std::string SnakeName(std::string_view f) {
  std::string out;
  out.reserve(f.size() + 4);
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (IsUpper(c) && i > 0) {
      char prev = f[i - 1];
      bool next_lower = i + 1 < f.size() && IsLower(f[i + 1]);
      // "IDs": a plural s after an acronym stays with it.
      bool plural_s = i + 1 < f.size() && f[i + 1] == 's' && (i + 2 == f.size() || !IsLower(f[i + 2])) && IsUpper(prev);
      // A capital starts a word after a lower-case letter or a digit, or when it ends a run of
      // capitals and a lower-case letter follows: in HTTPServer only the S qualifies, giving
      // http_server. Without the plural test IDs would become i_ds.
      if (prev != '_' && (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower && !plural_s))) {
        out.push_back('_');
      }
    }
    out.push_back(Lower(c));
  }
  return out;
}

std::string SQLiteTimeText(platform::Timestamp t) {
  auto [date, us] = ToCivil(t);
  int64_t ms = us / 1000;
  return fmt::format("{} {:02}:{:02}:{:02}.{:03}", date.String(), ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

std::string PgTimeText(platform::Timestamp t) {
  auto [date, us] = ToCivil(t);
  return fmt::format("{} {:02}:{:02}:{:02}.{:06}+00", date.String(), us / 3'600'000'000, us / 60'000'000 % 60,
                     us / 1'000'000 % 60, us % 1'000'000);
}

std::optional<platform::Timestamp> ParseTimeText(std::string_view s) {
  // 19 is the length of "YYYY-MM-DD HH:MM:SS", so the fixed indexes below stay in range.
  if (s.size() < 19) return std::nullopt;
  auto date = platform::Date::ParseStored(s.substr(0, 10));
  if (!date || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':') return std::nullopt;
  bool ok = true;
  int h = Digits(s, 11, 2, ok), m = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
  // Second 60, a leap second, is let through and rolls into the next minute in the sum below.
  if (!ok || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100'000;
    while (pos < s.size() && IsDigit(s[pos])) {
      // The first digit is worth 100,000 microseconds, so ".5" gives 500,000. Digits seven to nine
      // are counted but dropped.
      if (n < 6) frac += (s[pos] - '0') * scale, scale /= 10;
      ++pos, ++n;
    }
    if (n == 0 || n > 9) return std::nullopt;
  }
  int64_t offset_s = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      // Digits checks the bounds itself: a cut-off offset such as "+0" clears ok, and the test
      // below rejects it even though pos has moved past the end.
      int oh = Digits(s, pos + 1, 2, ok);
      pos += 3;
      int om = 0;
      if (pos < s.size()) {
        if (s[pos] == ':') ++pos;
        om = Digits(s, pos, 2, ok);
        pos += 2;
      }
      if (!ok || oh > 23 || om > 59) return std::nullopt;
      offset_s = sign * (oh * 3600 + om * 60);
    }
  }
  if (pos != s.size()) return std::nullopt;
  // Local time runs ahead of UTC by the offset, hence the subtraction: 09:05:03 at -05:30 becomes
  // 14:35:03. The days are widened first because 32 bits overflow from day 24,856, in 2038.
  int64_t secs = int64_t{date->days} * 86400 + h * 3600 + m * 60 + sec - offset_s;
  return platform::Timestamp{secs * 1'000'000 + frac};
}

std::string PgArrayText(const Value& v) {
  // Sized once and written in runs: the lists of a set-based write hold
  // tens of thousands of elements.
  std::string out;
  if (auto* p = std::get_if<std::span<const platform::Uuid>>(&v)) {
    // 36 characters of id text and a comma for each element, plus the two braces.
    out.reserve(2 + p->size() * 37);
    out.push_back('{');
    for (const auto& u : *p) {
      if (out.size() > 1) out.push_back(',');
      u.AppendTo(out);
    }
  } else if (auto* p = std::get_if<std::span<const int64_t>>(&v)) {
    out.reserve(2 + p->size() * 8);
    out.push_back('{');
    char buf[24];
    for (int64_t i : *p) {
      if (out.size() > 1) out.push_back(',');
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, r.ptr);
    }
  } else if (auto* p = std::get_if<std::span<const std::string>>(&v)) {
    size_t size = 2;
    for (const auto& s : *p) size += s.size() + 3;
    out.reserve(size);
    out.push_back('{');
    for (const auto& s : *p) {
      if (out.size() > 1) out.push_back(',');
      // Every string is quoted, so an empty one remains an element and the word NULL stays text.
      out.push_back('"');
      std::string_view rest = s;
      // Copies the run before each quote or backslash, then that character behind a backslash, and
      // goes on after it: b"c is written as b\"c.
      for (size_t at; (at = rest.find_first_of("\"\\")) != std::string_view::npos; rest.remove_prefix(at + 1)) {
        out.append(rest.substr(0, at));
        out.push_back('\\');
        out.push_back(rest[at]);
      }
      out.append(rest);
      out.push_back('"');
    }
  } else {
    out.push_back('{');
  }
  out.push_back('}');
  return out;
}

std::string ExpandSlice(std::string_view sql, std::string_view name, size_t count) {
  std::string marker = fmt::format("/*SLICE:{}*/?", name);
  auto pos = sql.find(marker);
  if (pos == std::string_view::npos) {
    throw platform::Error(ErrDatabase,
                          fmt::format("list parameter {} has no {} marker in the statement", name, marker));
  }
  std::string out;
  out.reserve(sql.size() + count * 2);
  out.append(sql.substr(0, pos));
  if (count == 0) {
    // IN (NULL) is never true, so an empty list matches no row and the SQL stays valid.
    out.append("NULL");
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i) out.push_back(',');
      out.push_back('?');
    }
  }
  out.append(sql.substr(pos + marker.size()));
  return out;
}

bool ExpandNumberedSlice(std::string& sql, std::string_view name, size_t first, size_t count) {
  const std::string marker = fmt::format("/*SLICE:{}*/?", name);
  std::string list;
  if (count == 0) {
    list = "NULL";
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (i) list.push_back(',');
      // With first 3 and count 2 the list is "?3,?4". Repeated markers get the same numbers, so
      // the elements are bound once.
      fmt::format_to(std::back_inserter(list), "?{}", first + i);
    }
  }
  bool found = false;
  size_t pos = 0;
  while ((pos = sql.find(marker, pos)) != std::string::npos) {
    size_t end = pos + marker.size();
    // A marker with no number after it is the plain form, left for ExpandSlice.
    if (end >= sql.size() || !IsDigit(sql[end])) {
      pos = end;
      continue;
    }
    while (end < sql.size() && IsDigit(sql[end])) ++end;
    sql.replace(pos, end - pos, list);
    // Goes on behind the inserted list, so the new text is not searched again.
    pos += list.size();
    found = true;
  }
  return found;
}

}  // namespace zorv::db
