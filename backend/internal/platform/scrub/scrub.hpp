#pragma once
// Removes personal and financial data from free text before it is logged or
// reported: every match of a fixed, ordered table of patterns becomes a
// marker naming the kind of data ("[email]", "[amount]", ...). UUIDs are
// record identifiers, not personal data, and stay as they are.

#include <map>
#include <string>
#include <string_view>

namespace zorv::platform::scrub {

struct Result {
  std::string Text;                    // the scrubbed text
  std::map<std::string, int> Removed;  // replaced spans per kind; kinds with none are absent
  int Total = 0;                       // all replaced spans
};

// Never fails and keeps no state; an empty text gives an empty result.
Result Scrub(std::string_view text);

// The path cut at its first "?" or "#", with every "/"-separated segment that
// is a UUID or all digits replaced by ":id".
std::string RouteTemplate(std::string_view path);

}  // namespace zorv::platform::scrub
