#pragma once
// The checks of the server's request reader that do not need a connection:
// feeding Beast's parser without letting an exception out, and the framing
// and Host rules of RFC 9112 that the parser leaves to its user. Header-only,
// so the fuzz target builds it on its own.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::platform::httpread {

namespace beast = boost::beast;
namespace http = beast::http;

// The longest request target (414 beyond). Each header field is limited to
// what the parser can hold, 64 KB (431 beyond), besides the limit on the
// whole header.
inline constexpr std::size_t kMaxTargetBytes = 64 * 1024;

// Passes the buffered bytes to `p` and consumes what it used. A field too
// long for the parser becomes http::error::header_limit (answered 431), any
// other exception http::error::bad_value (400): none leaves this function.
template <class Parser, class DynamicBuffer>
beast::error_code Put(Parser& p, DynamicBuffer& buffer) {
  beast::error_code ec;
  std::size_t used = 0;
  try {
    used = p.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    return http::error::header_limit;
  } catch (const std::exception&) {
    return http::error::bad_value;
  }
  buffer.consume(used);
  return ec;
}

// The status that refuses a parsed request header, or 0 when it may go on:
// 414 for a target over kMaxTargetBytes; 400 for more than one Host, or none
// in HTTP/1.1; for Transfer-Encoding, 400 unless "chunked" is the last coding
// and appears once (anything else leaves the body's end unknown and the body
// would be read as the next request) or in HTTP/1.0, 501 for any coding
// besides it (none can be undone here).
inline int Refusal(const http::request_header<>& msg) {
  if (msg.target().size() > kMaxTargetBytes) return 414;
  auto hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return 400;
  auto te = msg.equal_range(http::field::transfer_encoding);
  if (te.first == te.second) return 0;
  if (msg.version() < 11) return 400;
  std::vector<std::string> codings;
  for (auto it = te.first; it != te.second; ++it) {
    for (auto item : http::token_list(it->value())) codings.emplace_back(item);
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return 400;
  }
  return codings.size() > 1 ? 501 : 0;
}

// The reason phrase of the refusals above.
inline const char* RefusalReason(int status) {
  switch (status) {
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

}  // namespace zorv::platform::httpread
