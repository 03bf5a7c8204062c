#pragma once
// For tests: a log destination that server threads write to while the test
// reads it. Some records are written after the client already has its answer
// (the request record is written when the answer ends), so a test never
// reads such a record right after the response: it waits for it (WaitFor),
// bounded generously and ending as soon as the record is there.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/platform/core/wait_testing.hpp"

namespace zorv::platform::testing {

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Where a text handler writes: NewTextHandler(sink.Stream()).
  std::ostream& Stream() { return stream_; }

  // The complete lines written so far (a line still being written is left out).
  [[nodiscard]] std::string Text() const {
    std::lock_guard lock(buf_.mu);
    return Complete();
  }
  // How many times `needle` occurs in the complete lines.
  [[nodiscard]] int Count(std::string_view needle) const {
    std::lock_guard lock(buf_.mu);
    return Occurrences(Complete(), needle);
  }
  // Waits until `needle` occurs at least `times` times in complete lines.
  // False when it still does not after `limit`.
  bool WaitFor(std::string_view needle, int times = 1,
               std::chrono::steady_clock::duration limit = kEventWait) const {
    std::unique_lock lock(buf_.mu);
    return buf_.grew.wait_for(lock, limit, [&] { return Occurrences(Complete(), needle) >= times; });
  }

 private:
  // Collects the text under its own lock and tells waiters when it grows.
  struct Buffer : std::stringbuf {
    mutable std::recursive_mutex mu;  // xsputn may call overflow
    mutable std::condition_variable_any grew;

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      auto put = std::stringbuf::xsputn(s, n);
      grew.notify_all();
      return put;
    }
    int_type overflow(int_type c) override {
      std::lock_guard lock(mu);
      auto put = std::stringbuf::overflow(c);
      grew.notify_all();
      return put;
    }
  };

  // Under buf_.mu.
  std::string Complete() const {
    std::string s = buf_.str();
    const auto end = s.rfind('\n');
    s.resize(end == std::string::npos ? 0 : end + 1);
    return s;
  }
  static int Occurrences(const std::string& s, std::string_view needle) {
    int n = 0;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

  mutable Buffer buf_;
  std::ostream stream_{&buf_};
};

}  // namespace zorv::platform::testing
