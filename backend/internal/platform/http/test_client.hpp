#pragma once
// A small blocking HTTP/1.1 client for the server's tests and benchmark: one
// connection, kept alive across requests.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_reply.hpp"

namespace zorv::platform::testing {

// A request as the test clients send it: `headers` as given, a Host header
// (`host`) when they name none, and a body as JSON unless they give a
// Content-Type.
inline boost::beast::http::request<boost::beast::http::string_body> TestRequest(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& host) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool has_host = false;
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    req.insert(k, v);
    if (boost::beast::iequals(k, "Host")) has_host = true;
    if (boost::beast::iequals(k, "Content-Type")) has_type = true;
  }
  if (!has_host) req.set(http::field::host, host);
  if (!body.empty() && !has_type) req.set(http::field::content_type, "application/json");
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  return req;
}

inline Reply ReplyOf(const boost::beast::http::response<boost::beast::http::string_body>& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.keep_alive = res.keep_alive();
  return r;
}

class Client {
 public:
  // `from`, when given, is the local address the connection comes from (any
  // address of 127.0.0.0/8 serves on loopback).
  explicit Client(int port, std::string host = "127.0.0.1", std::string from = {})
      : port_(port), host_(std::move(host)), from_(std::move(from)) {
    Connect();
  }

  void Connect() {
    namespace net = boost::asio;
    stream_ = std::make_unique<boost::beast::tcp_stream>(ioc_);
    stream_->expires_after(std::chrono::seconds(30));
    if (!from_.empty()) {
      const auto local = net::ip::make_address(from_);
      stream_->socket().open(local.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6());
      stream_->socket().bind(net::ip::tcp::endpoint(local, 0));
    }
    stream_->connect(net::ip::tcp::endpoint(net::ip::make_address(host_), static_cast<unsigned short>(port_)));
    stream_->socket().set_option(net::ip::tcp::no_delay(true));
  }

  // Sends one request; `headers` are added as given (a Host header is added
  // when missing, and a body goes as JSON unless they give a Content-Type).
  Reply Do(const std::string& method, const std::string& target, const std::string& body = {},
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto req = TestRequest(method, target, body, headers, host_ + ":" + std::to_string(port_));
    stream_->expires_after(std::chrono::seconds(30));
    boost::beast::http::write(*stream_, req);
    return ReadReply(method == "HEAD");
  }

  // Writes raw bytes (for requests the typed writer cannot make).
  void WriteRaw(const std::string& bytes) {
    stream_->expires_after(std::chrono::seconds(30));
    boost::asio::write(*stream_, boost::asio::buffer(bytes));
  }

  Reply ReadReply(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    http::read(*stream_, buffer_, parser);
    return ReplyOf(parser.get());
  }

  // True when the server has closed the connection (reads end of stream).
  // Waits at most `wait` (a stream's expiry does not bound blocking reads),
  // and no longer than it takes the server to close or send something.
  bool ServerClosed(std::chrono::milliseconds wait = kEventWait) {
    pollfd p{stream_->socket().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    boost::beast::error_code ec;
    stream_->socket().read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  int port_;
  std::string host_;
  std::string from_;
};

}  // namespace zorv::platform::testing
