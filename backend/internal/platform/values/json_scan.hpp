#pragma once
// Walking a large JSON text in place, building nothing from it: a check that
// the text starts with one well-formed value, and the members of an object
// or the elements of an array as views into the text. A document of many
// megabytes can so be read piece by piece (each piece decoded on its own with
// json.hpp) instead of as one tree beside its text.
//
//   if (!json::StartsWellFormed(text)) ...;
//   json::ForEachElement(list, [&](std::string_view element) { ... json::Decode<Row>(element) ... });

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/values/text_source.hpp"

namespace zorv::platform::json {

// Whether `text` starts with one well-formed JSON value, with the decoder's
// depth limit; what follows the value is not examined.
bool StartsWellFormed(std::string_view text);

// The functions below take text that StartsWellFormed accepted (or a part of
// it that is one value).

// The value that starts at `text[i]`, blanks before it skipped; `i` ends past it.
std::string_view NextValue(std::string_view text, std::size_t& i);

// Whether only blanks follow position `i`.
bool OnlyBlanksFrom(std::string_view text, std::size_t i);

// The members of the object `object`, in order: the key as written between
// its quotes (escapes left as they are) and the value's text.
void ForEachMember(std::string_view object, const std::function<void(std::string_view key, std::string_view value)>& fn);

// The elements of the array `array`, in order.
void ForEachElement(std::string_view array, const std::function<void(std::string_view element)>& fn);

// The same over a text read a window at a time (a file, say), each value
// given as the span of its text. A key comes read into memory, as written,
// when it is at most kKeyTextMost bytes long: a longer one (no record's key)
// fails the walk with Error(ErrInvalidRequestBody) before it is read.
bool StartsWellFormed(const TextSpan& text);
// The value that starts `text`, blanks before it skipped.
TextSpan NextValue(const TextSpan& text);
bool OnlyBlanksFrom(const TextSpan& text);
void ForEachMember(const TextSpan& object, const std::function<void(std::string_view key, const TextSpan& value)>& fn);
void ForEachElement(const TextSpan& array, const std::function<void(const TextSpan& element)>& fn);

// One object or array that a text cut short is still inside where it ends.
struct Open {
  bool object = false;
  // The key of the member this is the value of, escapes read; empty at the
  // top, for an element of an array, and for a key longer than 64 bytes.
  std::string key;
  // The members of the object read whole before the cut whose values are
  // strings: key and text, escapes read, the first 16 whose key and text
  // are both at most 64 bytes long (a kind, a name; not a picture).
  std::vector<std::pair<std::string, std::string>> strings;
};

// For a text that is well-formed as far as it goes but ends inside an
// object or array before its first value closes (as a download stopped
// part way leaves it, at any byte): what it ends inside, outermost first.
// Nothing for any other text: one that holds a whole value, goes wrong
// before its end, or ends inside a lone string or number.
std::optional<std::vector<Open>> CutShort(const TextSpan& text);

inline constexpr std::uint64_t kKeyTextMost = 4096;

// The most text of one record read back from a document (an element of one
// of its lists, or a member beside them) that may cost memory: as much as
// one request to the API writes at the most by default (BODY_LIMIT_API).
inline constexpr std::uint64_t kRecordTextMost = 1 << 20;

// The text of `value` read into memory, when it is at most `most` bytes
// long; else, before any of it is read, Error(ErrInvalidRequestBody) that
// names `field` ("json: field \"name\": longer than 1048576 bytes"; without
// a name, "json: the value is longer than ...").
std::string ReadAtMost(const TextSpan& value, std::uint64_t most, std::string_view field);

// A key as written (ForEachMember) as the text it stands for, escapes read.
std::string KeyText(std::string_view written);

}  // namespace zorv::platform::json
