#pragma once
// A stand-in for the Messages API on loopback, for tests only.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http/httpserver.hpp"

namespace zorv::llm::testing {

// A stand-in for the Messages API on loopback: one fixed answer, an optional
// delay, and the last request it saw.
class MockAPI {
 public:
  MockAPI() : server_(options(), [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }) {
    server_.Start();
  }
  ~MockAPI() { server_.Close(); }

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
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mu_);
      headers_ = r.headers, target_ = r.target, reqBody_ = r.ReadBody();
      status = status_, body = body_, delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  mutable std::mutex mu_;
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
