/*
 * Reads cookies from request headers and writes Set-Cookie headers to responses. Reading walks the
 * Cookie headers by hand and stops at the first matching name. Setting and clearing share one
 * attribute string and the same path, so a cleared cookie replaces the one that was set. Nothing
 * is kept between calls.
 */
#include "internal/auth/cookies.hpp"

#include <fmt/format.h>

namespace zorv::auth {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Attributes(bool secure) { return secure ? "; HttpOnly; Secure; SameSite=Lax" : "; HttpOnly; SameSite=Lax"; }

}  // namespace

std::optional<std::string> CookieValue(const platform::Request& r, std::string_view name) {
  for (const std::string& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      // Without a semicolon, semi is npos: substr then takes all that remains, and rest becomes
      // empty, which ends the loop.
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // The whole name must match, so "zorv_session_x" is not taken for "zorv_session". A part
      // without "=" is skipped.
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // The size check keeps a value that is a single quote mark from counting as both opening and
      // closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string HTTPDate(platform::Timestamp t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::Date d = t.UTCDate();
  // Seconds since midnight UTC. For 1136214245 the date is day 13150, which leaves 54245, printed
  // as 15:04:05.
  int64_t secs = t.UnixSeconds() - static_cast<int64_t>(d.days) * 86400;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[d.Weekday()], d.Day(),
                     kMonths[d.Month() - 1], d.Year(), secs / 3600, (secs / 60) % 60, secs % 60);
}

void SetCookie(platform::ResponseWriter& w, std::string_view name, std::string_view value, bool secure,
               platform::Timestamp expires) {
  // Added, not set, because one response may carry several cookies: loginCode clears one and may
  // set another.
  w.Header().Add("Set-Cookie",
                 fmt::format("{}={}; Path=/; Expires={}{}", name, value, HTTPDate(expires), Attributes(secure)));
}

void ClearCookie(platform::ResponseWriter& w, std::string_view name, bool secure) {
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0{}", name, Attributes(secure)));
}

}  // namespace zorv::auth
