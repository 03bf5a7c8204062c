/*
 * Checks that FormatBytes picks the largest unit dividing the count exactly: 1572864 is 1536 KB,
 * not 1.5 MB, and 0 stays in bytes.
 */
#include "internal/platform/middleware.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

TEST(FormatBytesTest, LargestExactUnit) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {1048576, "1 MB"},     {1572864, "1536 KB"}, {1000, "1000 bytes"},
      {0, "0 bytes"},        {104857600, "100 MB"}, {1073741824, "1 GB"},
      {26214400, "25 MB"},   {1024, "1 KB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

}  // namespace
}  // namespace zorv::platform
