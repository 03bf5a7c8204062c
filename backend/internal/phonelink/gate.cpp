#include "internal/phonelink/gate.hpp"

#include <array>
#include <utility>

namespace zorv::phonelink {

namespace {

struct route {
  std::string_view method;
  std::string_view pattern;
};

// What the phone app calls: pairing and signing itself out, the health probe
// and who it is, the books, what a receipt is recorded against, and receipts.
constexpr std::array<route, 18> kAllowList = {{
    {"POST", "/api/phone/pair"},
    {"POST", "/api/phone/unpair"},
    {"GET", "/healthz"},
    {"GET", "/api/auth/config"},
    {"GET", "/api/auth/me"},
    {"GET", "/api/books"},
    {"POST", "/api/books/{id}/switch"},
    {"GET", "/api/accounts"},
    {"GET", "/api/institutions"},
    {"GET", "/api/envelopes"},
    {"GET", "/api/assignment-rules"},
    {"GET", "/api/transactions"},
    {"GET", "/api/stacks"},
    {"GET", "/api/accounts/{id}/favicon"},
    {"GET", "/api/institutions/{id}/favicon"},
    {"POST", "/api/receipts"},
    {"GET", "/api/receipts/{id}"},
    {"GET", "/api/receipts/{id}/images/{position}"},
}};

// The next segment of `s` up to "/" (or its end); `s` keeps what follows the "/".
std::string_view nextSegment(std::string_view& s, bool& more) {
  const auto slash = s.find('/');
  std::string_view seg = s.substr(0, slash);
  more = slash != std::string_view::npos;
  s = more ? s.substr(slash + 1) : std::string_view{};
  return seg;
}

bool matchPattern(std::string_view pattern, std::string_view path) {
  bool pmore = true, smore = true;
  while (pmore && smore) {
    std::string_view p = nextSegment(pattern, pmore);
    std::string_view s = nextSegment(path, smore);
    const bool placeholder = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    if (placeholder ? s.empty() : p != s) return false;
  }
  return pmore == smore;  // the same number of segments
}

}  // namespace

bool Allowed(std::string_view method, std::string_view path) {
  for (const route& r : kAllowList) {
    if (r.method == method && matchPattern(r.pattern, path)) return true;
  }
  return false;
}

platform::Handler Gate(platform::Handler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    if (!Allowed(r.method, r.path)) return platform::WriteErrorCode(w, 404, "not found", "not_found");
    platform::MarkViaPhone(r);
    next(w, r);
  };
}

}  // namespace zorv::phonelink
