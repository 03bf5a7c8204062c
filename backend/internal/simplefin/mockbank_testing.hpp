#pragma once
// A stand-in for the bank-data service on loopback, for tests: plain HTTP or
// HTTPS with a certificate made for the run. It answers a claim at /claim
// with its access URL (credential "user:<password>") and the account list at
// /bank/accounts with the JSON a test sets; it records every request and can
// be told to answer a path with any status. One request per connection.


#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/testcert_testing.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::simplefin::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A self-signed certificate for 127.0.0.1, made once per run, and the file
// the client is told to trust (removed when the run ends).
struct BankCertificate {
  std::string certPEM, keyPEM, caFile;
};
inline const BankCertificate& Certificate() {
  static const BankCertificate cert = [] {
    const auto& made = platform::testing::SelfSignedCertificate();
    BankCertificate out{made.certPEM, made.keyPEM, ""};
    out.caFile =
        (std::filesystem::temp_directory_path() / ("zorv-bank-ca-" + std::to_string(::getpid()) + ".pem")).string();
    std::ofstream(out.caFile) << out.certPEM;
    return out;
  }();
  // The file goes when the run ends, so runs leave none behind.
  static const struct Removal {
    std::string path;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removal{cert.caFile};
  return cert;
}

class MockBank {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string authorization;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit MockBank(bool tls = false, std::string password = "secret-pass")
      : tls_(tls),
        password_(std::move(password)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls_) {
      ctx_.use_certificate_chain(asio::buffer(Certificate().certPEM));
      ctx_.use_private_key(asio::buffer(Certificate().keyPEM), ssl::context::pem);
    }
    accounts_ = R"({"errors":[],"accounts":[]})";
    thread_ = std::thread([this] { serve(); });
  }
  ~MockBank() {
    Release();
    stopping_ = true;
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  MockBank(const MockBank&) = delete;
  MockBank& operator=(const MockBank&) = delete;

  std::string Base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  const std::string& Password() const { return password_; }
  // The access URL the claim hands out.
  std::string AccessURL() const {
    const std::string base = Base();
    const auto colon = base.find("://") + 3;
    return base.substr(0, colon) + "user:" + password_ + "@" + base.substr(colon) + "/bank";
  }
  // A setup token that names this bank's claim URL.
  std::string SetupToken(const std::string& path = "/claim") const { return platform::Base64StdEncode(Base() + path); }

  // The JSON of the next account lists.
  void SetAccounts(std::string json) {
    std::lock_guard lock(mu_);
    accounts_ = std::move(json);
  }
  // Answers `path` (no query) with `a` from now on.
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  void Clear(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_.erase(path);
  }
  // Account lists wait until Release; Arrived tells when one is waiting.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool Arrived() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests to the account list.
  std::vector<Request> Fetches() const {
    std::vector<Request> out;
    for (auto& r : Requests()) {
      if (r.target.starts_with("/bank/accounts")) out.push_back(r);
    }
    return out;
  }

 private:
  Answer answer(const http::request<http::string_body>& req) {
    std::unique_lock lock(mu_);
    std::string target(req.target());
    requests_.push_back({std::string(req.method_string()), target, std::string(req[http::field::authorization])});
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/bank/accounts") {
      waiting_ = held_;
      cv_.wait(lock, [this] { return !held_; });
      waiting_ = false;
    }
    if (auto it = answers_.find(path); it != answers_.end()) return it->second;
    if (path == "/claim" && req.method() == http::verb::post) return {200, AccessURL(), {}};
    if (path == "/bank/accounts") {
      const std::string want = "Basic " + platform::Base64StdEncode("user:" + password_);
      if (std::string(req[http::field::authorization]) != want) return {403, "forbidden", {}};
      return {200, accounts_, {{"Content-Type", "application/json"}}};
    }
    return {404, "not found", {}};
  }

  template <class Stream>
  void exchange(Stream& stream) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    Answer a = answer(req);
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void serve() {
    while (!stopping_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      if (!tls_) {
        exchange(sock);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      ssl::stream<tcp::socket> stream(std::move(sock), ctx_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      exchange(stream);
      stream.shutdown(ec);
    }
  }

  bool tls_;
  std::string password_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  ssl::context ctx_{ssl::context::tls_server};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
  std::string accounts_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace zorv::simplefin::testing
