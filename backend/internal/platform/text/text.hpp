#pragma once
// Text forms that clients and operators see: quoted texts in messages and log
// lines, duration and size texts of the configuration, and the time stamps of
// log lines and mail headers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// The text in double quotes with backslash escapes (\a \b \f \n \r \t \v, a
// backslash and \"); printable characters (letters, marks, numbers, punctuation, symbols
// and the ASCII space) are kept; other characters become \xNN (below U+0020
// and U+007F), \uNNNN or \UNNNNNNNN; each byte that is not valid UTF-8
// becomes \xNN. Hex digits are lower case.
std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);
// True for the characters Quote keeps as they are (code points, not bytes).
bool IsPrintable(char32_t r);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// The text without leading and trailing ASCII white space (space, tab, CR,
// LF, VT, FF); other bytes, Unicode spaces among them, stay.
std::string_view TrimASCIISpace(std::string_view s);

// The text with its ASCII capitals lowered and every other byte as it is, so
// byte offsets into it are those of the text.
std::string LowerASCII(std::string_view s);

// True when the two texts are equal under Unicode simple case folding, code
// point by code point ("Bank" and "BANK", "Straße" and "STRAẞE"); each byte
// that is not valid UTF-8 counts as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Duration text: an optional sign, then one or more decimal numbers, each with
// an optional fraction and a unit among ns, us, µs, ms, s, m, h ("90s",
// "1.5h", "2h45m", "-1m"); a bare "0" is zero. Nothing when the text is not
// such a duration or does not fit in 64 bits of nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Hours, minutes and seconds with leading zero units left out ("1s", "5m0s",
// "1h0m0s", "1.5s"); below a second in ms, µs or ns ("1.5ms", "1µs"); "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Size text: upper-cased and trimmed; a suffix GB, MB, KB, G, M, K or B
// (powers of 1024) after a decimal number ("25MB", "1.5 mb", "10").
// Throws Error(ErrEmptySize) for a blank text and Error(ErrNotASize) for
// anything else that is not a non-negative number with a known suffix. A
// product that does not fit in 64 bits, or is not a number ("NaN", "inf"),
// gives INT64_MAX, so it falls outside every range a caller sets.
int64_t ParseSize(std::string_view s);
// "%d GB", "%d MB" or "%d KB" for whole multiples of 2^30, 2^20 or 2^10 (at
// least one unit), else "%d bytes".
std::string FormatSize(int64_t bytes);

inline const ErrorCode ErrEmptySize{"empty size", "SizeError"};
inline const ErrorCode ErrNotASize{"not a size", "SizeError"};

// RFC 3339 in the local time zone with exactly three decimals of seconds and
// the numeric offset, "Z" when the offset is zero: "2026-12-14T09:20:00.123+01:00".
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);
// Appends FormatRFC3339Millis(t) to out.
void AppendRFC3339Millis(std::string& out, std::chrono::system_clock::time_point t);
// The date form of mail headers in the local time zone, with a two-digit day:
// "Mon, 14 Dec 2026 09:20:00 +0000".
std::string FormatRFC5322(std::chrono::system_clock::time_point t);

}  // namespace zorv::platform
