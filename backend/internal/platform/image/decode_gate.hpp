#pragma once
// Bounds the memory that image decodes take across requests. Decoding an
// image of w × h pixels takes a few bytes per pixel at its peak (the
// decoder's inflated rows beside its RGBA output), so a 30-megapixel icon
// upload takes about 240 MB for the moment it is decoded. Each decode holds a
// share of one process-wide byte budget, its estimated peak, while it runs:
// large images take turns, household by household, while small ones go
// side by side. A decode that waits holds a handler thread, so a household
// has at most two decodes waiting (kHandlerWaitingLimits); one past the
// bounds, or one that waits too long, is refused as busy (503 with
// Retry-After) instead of stacking its memory on the others'.

#include <chrono>
#include <cstdint>

#include "internal/platform/core/byte_gate.hpp"

namespace zorv::platform::image {

// The message of a decode refused because it waited its limit: an error of
// ErrTryLater (503 with Retry-After kDecodeRetrySeconds).
inline constexpr const char* kDecodeBusyMessage = "too many images are being decoded at once; try again shortly";

// The bytes a decode of `width` × `height` pixels is counted for: its peak
// in the worst of the accepted formats (a GIF's canvas, background and
// history; a PNG's inflated rows beside its RGBA output).
int64_t decodeCost(int64_t width, int64_t height);

// The process's budget: one image of the largest size the icon pipeline
// decodes (30,000,000 pixels) at a time, or many small ones.
inline constexpr int64_t kDecodeBudget = int64_t{9} * 30'000'000 + (16 << 20);
// How long a decode waits for its turn before it is refused as busy: eight
// of the largest images, one after another, all finish within it.
inline constexpr std::chrono::seconds kDecodeWait{60};
// Retry-After of the busy refusal.
inline constexpr int kDecodeRetrySeconds = 5;

// Decodes share a byte budget: see ByteGate.
using DecodeGate = ByteGate;

// The gate of every decode in the process (kDecodeBudget, kDecodeWait,
// kHandlerWaitingLimits).
DecodeGate& sharedDecodeGate();

}  // namespace zorv::platform::image
