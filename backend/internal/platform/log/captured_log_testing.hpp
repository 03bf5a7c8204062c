#pragma once
// For tests: sends the process default logger's records to a string for one
// test, and resets the internal-error hook afterwards. Server threads may
// write meanwhile: a record written after the answer (the request record)
// is waited for (sink_.WaitFor), never read right after the response.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/log/log_sink_testing.hpp"

namespace zorv::platform::testing {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultLogger();
    SetDefaultLogger(Logger(NewTextHandler(sink_.Stream(), LogLevel::Debug)));
  }
  void TearDown() override {
    SetDefaultLogger(saved_);
    OnInternalError = nullptr;
  }
  std::string Log() const { return sink_.Text(); }
  // How many times `needle` occurs in the log.
  int Count(std::string_view needle) const { return sink_.Count(needle); }
  LogSink sink_;
  Logger saved_;
};

}  // namespace zorv::platform::testing
