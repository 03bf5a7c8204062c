#pragma once
// An HTTP answer as a test sees it: status, body and header fields. Kept
// apart from the client so that tests can hold answers without pulling in the
// network library.

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::platform::testing {

// Header names compare without regard to ASCII letter case.
inline bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Reply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = true;

  // The first value of header `name` (any letter case), or empty text.
  [[nodiscard]] std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (SameHeaderName(k, name)) return v;
    }
    return {};
  }
  [[nodiscard]] bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (SameHeaderName(k, name)) return true;
    }
    return false;
  }
};

// The "error" text of a JSON error answer; the whole body when it has none.
inline std::string ErrorOf(const Reply& r) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error") || !v.at("error").is_string()) return r.body;
  return std::string(v.at("error").as_string());
}

}  // namespace zorv::platform::testing
