#include "internal/platform/text/text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace zorv::platform {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of s. Returns the code point and its
// width, or width 0 when the first byte does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Decoded {
  char32_t rune;
  size_t width;
};

Decoded DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  return {0, 0};
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r > 0x10FFFF) return false;
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kGraphic) != 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII fast path.
      ++i;
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      out.push_back('\\');
      switch (c) {
        case '\a':
          out.push_back('a');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\v':
          out.push_back('v');
          break;
        default:
          out.push_back('x');
          AppendHex(out, c, 2);
      }
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    if (d.width == 0) {
      out.append("\\x");
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrintable(d.rune)) {
      out.append(s.substr(i, d.width));
    } else if (d.rune < 0x10000) {
      out.append("\\u");
      AppendHex(out, d.rune, 4);
    } else {
      out.append("\\U");
      AppendHex(out, d.rune, 8);
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---- durations ----

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;

    // Whole part; refused when it overflows.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond 64-bit precision are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;

    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    if (k == 0) return std::nullopt;
    auto unit = UnitOf(s.substr(0, k));
    if (!unit) return std::nullopt;
    s.remove_prefix(k);

    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // A double is precise to the nanosecond for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

namespace {

// Writes v / 10^prec's fraction (".12345", trailing zeros dropped, nothing when
// zero) in front of position w of buf; returns the new start and v / 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;

  if (u < kSec) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- white space ----

namespace {

// The width of the white-space character at the front of s, or 0.
size_t LeadingSpaceWidth(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  const Decoded d = DecodeRune(s);
  if (d.width == 0) return 0;
  const char32_t r = d.rune;
  const bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
                     r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? d.width : 0;
}

// The width of the white-space character at the end of s, or 0.
size_t TrailingSpaceWidth(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; find where the last one starts.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const size_t w = LeadingSpaceWidth(s.substr(start));
  return w == s.size() - start ? w : 0;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Decoded da = DecodeRune(a);
    Decoded db = DecodeRune(b);
    char32_t ra = da.width == 0 ? U'\uFFFD' : da.rune;
    char32_t rb = db.width == 0 ? U'\uFFFD' : db.rune;
    if (ra != rb && u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(da.width == 0 ? 1 : da.width);
    b.remove_prefix(db.width == 0 ? 1 : db.width);
  }
  return a.empty() && b.empty();
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w = LeadingSpaceWidth(s);
    if (w == 0) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    size_t w = TrailingSpaceWidth(s);
    if (w == 0) break;
    s.remove_suffix(w);
  }
  return s;
}

// ---- sizes ----

namespace {

// A decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), an optional exponent.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

int64_t ParseSize(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string_view v = s;
  if (v.empty()) throw Error(ErrEmptySize);

  struct Suffix {
    std::string_view text;
    double multiplier;
  };
  static constexpr Suffix kSuffixes[] = {{"GB", 1 << 30}, {"MB", 1 << 20}, {"KB", 1 << 10}, {"G", 1 << 30},
                                         {"M", 1 << 20},  {"K", 1 << 10},  {"B", 1}};
  double multiplier = 1;
  for (const auto& suffix : kSuffixes) {
    if (v.ends_with(suffix.text)) {
      multiplier = suffix.multiplier;
      v = TrimSpace(v.substr(0, v.size() - suffix.text.size()));
      break;
    }
  }
  // NaN and the infinities read as numbers but fit no range (a negative
  // infinity is refused like any negative number).
  {
    std::string_view magnitude = v;
    const bool minus = !magnitude.empty() && magnitude.front() == '-';
    if (!magnitude.empty() && (magnitude.front() == '+' || minus)) magnitude.remove_prefix(1);
    if (v == "NAN") return std::numeric_limits<int64_t>::max();
    if (magnitude == "INF" || magnitude == "INFINITY") {
      if (minus) throw Error(ErrNotASize);
      return std::numeric_limits<int64_t>::max();
    }
  }
  if (!IsDecimalNumber(v)) throw Error(ErrNotASize);
  if (v.front() == '+') v.remove_prefix(1);
  double number = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double: a tiny magnitude is zero bytes, a huge one is no size.
    if (v.find("E-") != std::string_view::npos) return 0;
    throw Error(ErrNotASize);
  }
  if (ec != std::errc{} || end != v.data() + v.size()) throw Error(ErrNotASize);
  if (number < 0) throw Error(ErrNotASize);
  const double product = number * multiplier;
  if (!(product < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(product);
}

std::string FormatSize(int64_t bytes) {
  constexpr int64_t kKB = int64_t{1} << 10, kMB = int64_t{1} << 20, kGB = int64_t{1} << 30;
  if (bytes >= kGB && bytes % kGB == 0) return std::to_string(bytes / kGB) + " GB";
  if (bytes >= kMB && bytes % kMB == 0) return std::to_string(bytes / kMB) + " MB";
  if (bytes >= kKB && bytes % kKB == 0) return std::to_string(bytes / kKB) + " KB";
  return std::to_string(bytes) + " bytes";
}

// ---- times ----

namespace {

struct LocalTime {
  std::tm tm;
  int millis;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  LocalTime out{};
  localtime_r(&tt, &out.tm);
  out.millis = static_cast<int>((ms - secs).count());
  return out;
}

void AppendDigits(std::string& out, long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  (void)ec;
  if (v < 0) out.push_back('-');
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

void AppendOffset(std::string& out, long offset_seconds, bool colon) {
  const long minutes = offset_seconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  const long abs = minutes < 0 ? -minutes : minutes;
  AppendDigits(out, abs / 60, 2);
  if (colon) out.push_back(':');
  AppendDigits(out, abs % 60, 2);
}

}  // namespace

void AppendRFC3339Millis(std::string& out, std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  AppendDigits(out, lt.tm.tm_year + 1900L, 4);
  out.push_back('-');
  AppendDigits(out, lt.tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, lt.tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, lt.tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_sec, 2);
  out.push_back('.');
  AppendDigits(out, lt.millis, 3);
  if (lt.tm.tm_gmtoff == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, lt.tm.tm_gmtoff, true);
  }
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(29);
  AppendRFC3339Millis(out, t);
  return out;
}

std::string FormatRFC5322(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const LocalTime lt = ToLocal(t);
  std::string out;
  out.reserve(31);
  out.append(kDays[lt.tm.tm_wday]).append(", ");
  AppendDigits(out, lt.tm.tm_mday, 2);
  out.push_back(' ');
  out.append(kMonths[lt.tm.tm_mon]).push_back(' ');
  AppendDigits(out, lt.tm.tm_year + 1900L, 4);
  out.push_back(' ');
  AppendDigits(out, lt.tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, lt.tm.tm_sec, 2);
  out.push_back(' ');
  AppendOffset(out, lt.tm.tm_gmtoff, false);
  return out;
}

}  // namespace zorv::platform
