/*
 * Checks the text functions mostly through tables of inputs and expected results, with a loop that
 * names the failing case. The duration and size tests pair a table of accepted texts with one of
 * refused texts, so a change of the grammar usually touches both. The time stamp test depends on
 * the process time zone, which the TimeZone guard sets and puts back; as the environment belongs
 * to the whole process, no other thread may use local time meanwhile.
 */
#include "internal/platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Quote, EscapesAndKeepsPrintableText) {
  struct Case {
    std::string in, want;
  };
  // The control-character input passes its length of 3, because its leading zero byte would
  // otherwise end the literal and leave an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u263a \U0001F600", "\"h\u00e9llo \u263a \U0001F600\""},  // letters and symbols stay
      {"\u00a0|\u00ad|\u0085", R"("\u00a0|\u00ad|\u0085")"},                 // no-break space, soft hyphen, NEL
      {"\u2028\u200b\ue000", R"("\u2028\u200b\ue000")"},                     // line separator, format, private use
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},                 // beyond the basic plane
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\x80z", R"("\xc0\x80z")"},                // overlong form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, AppendKeepsExistingText) {
  // The prefix shows that AppendQuoted adds at the end; clearing or assigning out would lose it.
  std::string out = "msg=";
  AppendQuoted(out, "a b");
  EXPECT_EQ(out, R"(msg="a b")");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  // U+00A0 is the bytes c2 a0 in UTF-8. The last two cases hold one of these bytes alone, which
  // must stay, so trimming has to decode whole characters and not test single bytes.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},        // no-break and ideographic space
      {"\u2028x\u0085\u2009", "x"},  // line separator, NEL, thin space
      {"\u200bx", "\u200bx"},        // zero-width space is not white space
      {"x\xa0", "x\xa0"},            // a lone continuation byte is not a space
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TrimASCIISpace, KeepsUnicodeSpace) {
  EXPECT_EQ(TrimASCIISpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimASCIISpace(" \t "), "");
  // TrimSpace turns this same input into "x"; the two functions differ just in such Unicode
  // spaces.
  EXPECT_EQ(TrimASCIISpace("\u00a0x\u3000"), "\u00a0x\u3000");
}

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Equal texts may differ in byte length: U+212A takes three bytes and "k" one. A shortcut that
  // compares sizes first would break these cases.
  const Case cases[] = {
      {"", "", true},
      {"First Bank", "FIRST bank", true},
      {"Stra\u00dfe", "STRA\u1e9eE", true},  // capital sharp s folds to sharp s
      {"\u212a", "k", true},                 // Kelvin sign
      {"\u03a3", "\u03c2", true},            // capital sigma and final sigma
      {"Stra\u00dfe", "STRASSE", false},     // full folding is not applied
      {"\u0130", "i", false},                // dotted capital I has no simple folding
      {"bank ", "bank", false},              // nothing is trimmed
      {"bank", "banks", false},
      {"\xff", "\ufffd", true},  // a byte that is not UTF-8 counts as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
}

TEST(ParseDuration, AcceptsDurationTexts) {
  struct Case {
    const char* in;
    nanoseconds want;
  };
  // Several cases pin down exact arithmetic. 9007199254740993 is 2^53 + 1, which a double can't
  // hold, so whole numbers must stay integers. A third of an hour with 19 decimals is just under
  // 1200 s; cutting the exact product would give one nanosecond less than the 20 minutes wanted.
  // The minimum has a magnitude one above the maximum, so it can't be built as a positive int64_t
  // and then negated.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"+5s", 5s},
      {"-1m", -1min},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"300ms", 300ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"9223372036s854ms775us807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"-9223372036854775.808us", nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT ends the test here, since the next line would dereference an empty optional.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RefusesMalformedAndOverflowingTexts) {
  // The overflow cases sit one nanosecond past the limit. In "9223372036854ms775us808ns" each part
  // fits and only the sum, 9223372036854775808, is too large, so the check must also follow the
  // additions. The "ff" after the byte 0xff is written as escapes because a hex escape takes in
  // all hex digits that follow it.
  const char* cases[] = {
      "",
      "3",
      "-",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "5 s",
      " 5s",
      "1h-5m",
      "\x85\x85",
      "\xff\x66\x66",  // the byte 0xff, then "ff"
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "3000000h",  // beyond 2562047h
  };
  for (const char* c : cases) EXPECT_FALSE(ParseDuration(c).has_value()) << Quote(c);
}

TEST(FormatDuration, PrintsDurationText) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // The maximum is 9223372036.854775807 s: 2562047 hours leave 2836 s, which is 47 minutes and 16
  // s. The minimum can't be negated in 64 signed bits, so its magnitude needs an unsigned type.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-(2min + 3s), "-2m3s"},
      {-1ms, "-1ms"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatDuration, RoundTripsThroughParse) {
  for (nanoseconds d : {nanoseconds(1), nanoseconds(999), nanoseconds(1500us), nanoseconds(61s),
                        nanoseconds(2h + 45min), nanoseconds(-123456789012)}) {
    // Comparing the optional with a plain value makes a failed parse count as unequal, so no
    // dereference is needed. The last value passes through "-2m3.456789012s".
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

TEST(ParseSize, ReadsSizesWithSuffixes) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Fractions of a byte are cut: 0.1 KB is 102.4 and gives 102. A number too small for a double,
  // as in "1e-400MB", counts as zero. The 2 GB value needs the LL suffix because 2 << 30 doesn't
  // fit in a 32-bit int.
  const Case cases[] = {
      {"25MB", 25 << 20},
      {"1.5 mb", 1572864},
      {"10", 10},
      {"1 kb", 1024},
      {" 3k ", 3072},
      {"2G", 2LL << 30},
      {"1gb", 1LL << 30},
      {"7B", 7},
      {"0.1KB", 102},
      {"1e3", 1000},
      {"+2KB", 2048},
      {"0", 0},
      {"1e-400MB", 0},
      {"-0", 0},
      {"100MB", 100 << 20},
      {"1e30GB", std::numeric_limits<int64_t>::max()},  // does not fit: outside every range
      // Not a number, or infinite: outside every range too.
      {"NaN", std::numeric_limits<int64_t>::max()},
      {"inf", std::numeric_limits<int64_t>::max()},
      {"+Infinity KB", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSize(c.in), c.want) << c.in;
}

TEST(ParseSize, RefusesWhatIsNotASize) {
  for (const char* c : {"", "   "}) {
    try {
      ParseSize(c);
      // Reached only when ParseSize returns without throwing; it records the failure and lets the
      // loop go on to the next text.
      ADD_FAILURE() << "accepted " << Quote(c);
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrEmptySize));
      EXPECT_EQ(e.Message(), "empty size");
    }
  }
  // The signs matter here: "-inf" and "+NaN" are refused, although "inf", "NaN" and "+Infinity KB"
  // give the maximum. "1e400" is refused because the number itself is beyond a double, while in
  // "1e30GB" only the product is too large.
  for (const char* c :
       {"lots", "-1MB", "MB", "1TB", "1 M B", "-inf", "+NaN", "infin", "0x10", "1e400", "1..5M", "1,5M", "e3"}) {
    try {
      ParseSize(c);
      ADD_FAILURE() << "accepted " << Quote(c);
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrNotASize)) << c;
      EXPECT_EQ(e.Message(), "not a size");
    }
  }
}

TEST(FormatSize, PrintsLargestWholeUnit) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // A unit is used only when it divides the value exactly: 1572864 is 1.5 MB and so prints as 1536
  // KB, and 1025 stays in bytes.
  const Case cases[] = {
      {0, "0 bytes"},    {1023, "1023 bytes"},  {1024, "1 KB"},      {64 << 10, "64 KB"}, {1572864, "1536 KB"},
      {1 << 20, "1 MB"}, {256 << 20, "256 MB"}, {1LL << 30, "1 GB"}, {3LL << 30, "3 GB"}, {1025, "1025 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.in), c.want);
}

// Sets the process time zone for one test.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new TZ; changing the variable alone need not reach every
    // time function.
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable again and doesn't
  // invent a value.
  std::optional<std::string> old_;
};

// The day and the time since midnight are in UTC, whatever TZ says, so expected texts differ from
// them by the zone's offset.
std::chrono::system_clock::time_point At(std::chrono::sys_days day, std::chrono::milliseconds since_midnight) {
  return std::chrono::system_clock::time_point(day) + since_midnight;
}

TEST(Times, FormatsInTheLocalZone) {
  using namespace std::chrono;
  const auto t = At(sys_days{2026y / 12 / 14}, 9h + 20min + 123ms);
  {
    // Each block ends the life of its guard before the next one starts, so every guard saves and
    // restores the original zone.
    TimeZone tz("UTC0");
    EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-14T09:20:00.123Z");
    EXPECT_EQ(FormatRFC5322(t), "Mon, 14 Dec 2026 09:20:00 +0000");
    // Before the epoch the milliseconds still count forward within the second.
    EXPECT_EQ(FormatRFC3339Millis(system_clock::time_point(-1ms)), "1969-12-31T23:59:59.999Z");
    // Sub-millisecond parts are cut, not rounded.
    EXPECT_EQ(FormatRFC3339Millis(t + 999us), "2026-12-14T09:20:00.123Z");
  }
  {
    // POSIX zone texts count hours west of UTC as positive, so "CET-1" lies one hour east and
    // 09:20 becomes 10:20.
    TimeZone tz("CET-1");
    EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-14T10:20:00.123+01:00");
    EXPECT_EQ(FormatRFC5322(At(sys_days{2026y / 3 / 3}, 8h + 5min)), "Tue, 03 Mar 2026 09:05:00 +0100");
  }
  {
    // The angle brackets allow a zone name with a sign and digits. The offset 3:30 is west, so
    // 09:20 becomes 05:50 and both formats must keep the half hour.
    TimeZone tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-14T05:50:00.123-03:30");
    EXPECT_EQ(FormatRFC5322(t), "Mon, 14 Dec 2026 05:50:00 -0330");
  }
}

}  // namespace
}  // namespace zorv::platform
