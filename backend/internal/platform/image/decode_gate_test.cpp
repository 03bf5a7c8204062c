// Image decodes across requests: they take turns by their pixels, first come
// first served, small ones side by side; one that waits too long is refused
// as busy, and one whose request has gone stops waiting.

#include "internal/platform/image/decode_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "internal/platform/core/try_later.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/image/image.hpp"

namespace zorv::platform::image {
namespace {

using namespace std::chrono_literals;

std::string png(int w, int h) {
  return *encodePNG(Image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 90)});
}

TEST(DecodeGate, MoreLargeDecodesThanFitGoOneAtATimeAndAllFinish) {
  const std::string large = png(300, 200);
  const int64_t room = decodeCost(300, 200) * 3 / 2;  // one such decode at a time
  DecodeGate gate(room, kDecodeWait);
  // The gate is taken while the eight decodes come, so all of them wait.
  auto held = gate.Enter(Context::Background(), room, 0ms);
  ASSERT_TRUE(held);
  std::vector<std::future<std::optional<Image>>> decodes;
  for (int i = 0; i < 8; ++i) {
    decodes.push_back(std::async(std::launch::async, [&] { return decodeRaster(large, Context::Background(), gate); }));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return gate.Observe().waiting == 8; }));
  held.reset();
  for (auto& d : decodes) {
    const auto img = d.get();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 300);
    EXPECT_EQ(img->rgba.size(), 300u * 200 * 4);
  }
  const auto after = gate.Observe();
  EXPECT_EQ(after.mostInside, 1) << "never two large decodes at once";
  EXPECT_EQ(after.held, 0);
  EXPECT_EQ(after.inside, 0);

  // Small ones go side by side.
  DecodeGate roomy(room, kDecodeWait);
  auto a = roomy.Enter(Context::Background(), decodeCost(16, 16), 0ms);
  auto b = roomy.Enter(Context::Background(), decodeCost(16, 16), 0ms);
  EXPECT_TRUE(a && b);
  EXPECT_EQ(roomy.Observe().inside, 2);
}

TEST(DecodeGate, RefusesAsBusyAfterItsWaitAndStopsForAnEndedRequest) {
  const std::string small = png(10, 10);
  DecodeGate impatient(decodeCost(10, 10), 0ms);
  auto held = impatient.Enter(Context::Background(), decodeCost(10, 10), 0ms);
  ASSERT_TRUE(held);
  try {
    decodeRaster(small, Context::Background(), impatient);
    ADD_FAILURE() << "decoded without its turn";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrTryLater));
    EXPECT_EQ(e.OwnMessage(), kDecodeBusyMessage);
    ASSERT_NE(e.Payload<RetryAfter>(), nullptr);
    EXPECT_EQ(e.Payload<RetryAfter>()->seconds, kDecodeRetrySeconds);
  }
  EXPECT_FALSE(decodeRaster("not an image", Context::Background(), impatient)) << "nothing to decode, no wait";

  DecodeGate patient(decodeCost(10, 10), kDecodeWait);
  auto taken = patient.Enter(Context::Background(), decodeCost(10, 10), 0ms);
  const Context gone = Context::Background().WithCancel();
  gone.Cancel();
  try {
    decodeRaster(small, gone, patient);
    ADD_FAILURE() << "decoded for a request that had gone";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrCanceled)) << e.Message();
  }
  EXPECT_EQ(patient.Observe().waiting, 0);
  taken.reset();
  EXPECT_TRUE(decodeRaster(small, Context::Background(), patient));
}

}  // namespace
}  // namespace zorv::platform::image
