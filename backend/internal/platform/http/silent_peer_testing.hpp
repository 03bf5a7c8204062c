#pragma once
// For tests: an outside service that has stopped answering. A loopback
// listener accepts every connection and never sends a byte, so a client
// waits on it until its own time limit, or until the test closes the peer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/test_reply.hpp"

namespace zorv::platform::testing {

class SilentPeer {
 public:
  SilentPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("silent peer: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;  // closed
        std::lock_guard lock(mu_);
        held_.push_back(fd);
        accepted_ = held_.size();
      }
    });
  }
  ~SilentPeer() { Close(); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections accepted so far.
  [[nodiscard]] std::size_t Accepted() const { return accepted_.load(); }

  // Stops listening and drops every connection: whoever waits on the peer
  // fails at once, and new connections are refused. Once only.
  void Close() {
    if (listen_ < 0) return;
    ::shutdown(listen_, SHUT_RDWR);
    accepting_.join();
    ::close(listen_);
    listen_ = -1;
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<std::size_t> accepted_{0};
};

// Requests sent all at once, each from a thread of its own.
class RequestBurst {
 public:
  RequestBurst(int n, const std::function<Reply()>& send) {
    for (int i = 0; i < n; ++i) replies_.push_back(std::async(std::launch::async, send));
  }
  ~RequestBurst() { Finish(); }

  // The requests answered so far with `status`.
  [[nodiscard]] std::size_t Answered(int status) {
    std::size_t n = 0;
    for (auto& [f, got] : Ready()) n += got.status == status;
    return n;
  }
  // The requests still waiting for their answer.
  [[nodiscard]] std::size_t Waiting() { return replies_.size() - Ready().size(); }
  // One answer with `status`, or an empty reply when none came.
  [[nodiscard]] Reply AnswerWith(int status) {
    for (auto& [f, got] : Ready()) {
      if (got.status == status) return got;
    }
    return {};
  }
  // Waits for every answer.
  void Finish() {
    for (auto& f : replies_) {
      if (f.valid()) done_.emplace(&f, f.get());
    }
  }

 private:
  std::map<std::future<Reply>*, Reply>& Ready() {
    for (auto& f : replies_) {
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) done_.emplace(&f, f.get());
    }
    return done_;
  }
  std::vector<std::future<Reply>> replies_;
  std::map<std::future<Reply>*, Reply> done_;
};

}  // namespace zorv::platform::testing
