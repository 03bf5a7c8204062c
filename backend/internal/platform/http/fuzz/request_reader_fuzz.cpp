// Fuzz target of the request reader: the bytes of a connection go through
// the header parser, the refusal rules and the body parser exactly as the
// server feeds them, a few bytes at a time. Nothing may throw out of it or
// touch memory it does not own.
//
// Input: the first byte sets how many bytes arrive per read (1 to 256); in
// the rest, 0xFF n m stands for the byte after it repeated (n * 256 + m) * 4
// times, so short inputs reach fields of any length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/http/request_reader.hpp"

namespace {

namespace http = zorv::platform::httpread::http;
namespace beast = zorv::platform::httpread::beast;
using zorv::platform::httpread::Put;
using zorv::platform::httpread::Refusal;

std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 3 < size) {
      size_t n = (static_cast<size_t>(data[i + 1]) * 256 + data[i + 2]) * 4;
      out.append(n, static_cast<char>(data[i + 3]));
      i += 3;
    } else {
      out.push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = static_cast<size_t>(data[0]) + 1;
  const std::string wire = Expand(data + 1, size - 1);
  size_t fed = 0;
  beast::flat_buffer buffer;
  auto feed = [&] {
    if (fed >= wire.size()) return false;
    size_t n = std::min(step, wire.size() - fed);
    auto room = buffer.prepare(n);
    std::copy_n(wire.data() + fed, n, static_cast<char*>(room.data()));
    buffer.commit(n);
    fed += n;
    return true;
  };

  for (int request = 0; request < 16; ++request) {
    http::request_parser<http::empty_body> head;
    head.header_limit(1 << 20);
    head.body_limit(boost::none);
    beast::error_code ec = http::error::need_more;
    while (ec == http::error::need_more) {
      if (buffer.size() > 0) ec = Put(head, buffer);
      if (ec == http::error::need_more && !feed()) return 0;
      if (!ec && !head.is_header_done()) ec = http::error::need_more;
    }
    if (ec) return 0;  // answered 431 or 400
    const int refusal = Refusal(head.get());
    if (refusal == 0 && head.get().target().size() > zorv::platform::httpread::kMaxTargetBytes) __builtin_trap();
    if (refusal != 0) return 0;
    const bool keep_alive = head.keep_alive();
    auto length = head.content_length();
    if (head.chunked() || (length && *length > 0)) {
      http::request_parser<http::buffer_body> body(std::move(head));
      body.body_limit(1 << 20);
      char out[300];
      for (int rounds = 0; !body.is_done(); ++rounds) {
        if (rounds > 1'000'000) __builtin_trap();  // no progress
        body.get().body().data = out;
        body.get().body().size = sizeof out;
        body.get().body().more = true;
        beast::error_code bec = http::error::need_more;
        if (buffer.size() > 0) bec = Put(body, buffer);
        if (bec == http::error::need_buffer || !bec) continue;
        if (bec != http::error::need_more) return 0;  // the body cannot be read: the connection ends
        if (!feed()) return 0;
      }
    }
    if (!keep_alive) return 0;
  }
  return 0;
}
