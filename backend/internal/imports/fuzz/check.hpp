#pragma once
// The fuzz targets' own assertion: a broken expectation stops the run where
// libFuzzer keeps the input that broke it.

#include <iostream>
#include <string_view>

inline void check(bool ok, std::string_view what = {}) {
  if (!ok) {
    if (!what.empty()) std::cerr << "check failed: " << what << "\n";
    __builtin_trap();
  }
}
