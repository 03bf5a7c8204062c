#pragma once
// For tests: sends the process default logger's records to a string for one
// test, and resets the internal-error hook afterwards.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::platform::testing {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultLogger();
    SetDefaultLogger(Logger(NewTextHandler(out_, LogLevel::Debug)));
  }
  void TearDown() override {
    SetDefaultLogger(saved_);
    OnInternalError = nullptr;
  }
  std::string Log() const { return out_.str(); }
  // How many times `needle` occurs in the log.
  int Count(std::string_view needle) const {
    std::string s = Log();
    int n = 0;
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }
  std::ostringstream out_;
  Logger saved_;
};

}  // namespace zorv::platform::testing
