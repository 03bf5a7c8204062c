#pragma once
// A crash-report server on loopback, for tests only: it records every
// envelope posted to it with the request's headers, and answers with the
// status the test sets (200 by default).

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/httpserver.hpp"

namespace zorv::feedback::crash::testing {

class ReportServer {
 public:
  struct Received {
    std::string target;
    platform::Headers headers;
    std::string body;
    int answered = 0;
  };

  ReportServer() : server_(options(), [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }) {
    server_.Start();
  }
  ~ReportServer() { server_.Close(); }

  void Answer(int status) { status_ = status; }
  // A DSN whose endpoint is this server (project 42).
  std::string DSN() const { return "http://0123456789abcdef@127.0.0.1:" + std::to_string(server_.Port()) + "/42"; }
  std::vector<Received> All() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The event lines (third line of each envelope) of the accepted posts.
  std::vector<std::string> AcceptedEvents() const {
    std::vector<std::string> out;
    for (const Received& r : All()) {
      if (r.answered >= 300) continue;
      size_t second = r.body.find('\n', r.body.find('\n') + 1);
      out.push_back(second == std::string::npos ? std::string() : r.body.substr(second + 1));
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  static platform::HTTPServerOptions options() {
    platform::HTTPServerOptions o;
    o.bind = "127.0.0.1";
    o.port = "0";
    o.handler_threads = 2;
    return o;
  }
  void serve(platform::ResponseWriter& w, platform::Request& r) {
    int status = status_;
    Received got{r.target, r.headers, r.ReadBody(), status};
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
    }
    w.WriteHeader(status);
    w.Write("{}");
  }

  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<Received> received_;
  platform::HTTPServer server_;
};

}  // namespace zorv::feedback::crash::testing
