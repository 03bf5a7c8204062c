#pragma once
// A stand-in for the Messages API on loopback, for tests only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/platform/http/httpserver.hpp"

namespace zorv::llm::testing {

// A stand-in for the Messages API on loopback: one fixed answer, an optional
// delay, and the last request it saw. An answer still being delayed when the
// stand-in goes away is cut short (its caller has given up by then).
class MockAPI {
 public:
  MockAPI() : server_(options(), [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }) {
    server_.Start();
  }
  ~MockAPI() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    closing_cv_.notify_all();
    server_.Close();
  }

  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status, body_ = std::move(body), delay_ = delay;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  platform::Headers LastHeaders() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::string LastTarget() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string LastBody() const {
    std::lock_guard lock(mu_);
    return reqBody_;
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
    int status = 0;
    std::string body;
    {
      std::unique_lock lock(mu_);
      headers_ = r.headers, target_ = r.target, reqBody_ = r.ReadBody();
      status = status_, body = body_;
      if (delay_.count() > 0) closing_cv_.wait_for(lock, delay_, [this] { return closing_; });
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  mutable std::mutex mu_;
  std::condition_variable closing_cv_;
  bool closing_ = false;  // guarded by mu_
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{};
  platform::Headers headers_;
  std::string target_, reqBody_;
  platform::HTTPServer server_;
};

// A Messages API answer holding a text block, a call of another tool and
// then the proposal tool's call with `input`.
inline std::string toolAnswer(const std::string& input) {
  return R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
         R"({"type":"text","text":"Here is my proposal."},)"
         R"({"type":"tool_use","id":"tu_1","name":"other_tool","input":{"name":"wrong"}},)"
         R"({"type":"tool_use","id":"tu_2","name":"propose_pdf_parsing_profile","input":)" +
         input + "}]}";
}

}  // namespace zorv::llm::testing
