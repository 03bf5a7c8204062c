#pragma once
// Memory the process keeps for reuse between calls (a password hash's work
// area, the allocator's freed pages) that large work asks back first: an
// import of a large statement file should not stack its own memory on top of
// memory nobody is using.

#include <chrono>
#include <functional>

namespace zorv::platform {

// Adds a way to hand back memory kept for reuse; `release` must be safe to
// call from any thread at any time, and again.
void KeepsSpareMemory(std::function<void()> release);

// Hands back every kept region; quick (one unmapping each).
void ReleaseKeptMemory();

// Hands back every kept region and the memory the allocator holds free. The
// second walks every arena of the allocator and costs far more: large work
// leaves it for after its answer (ResponseWriter::AfterAnswer), and for a
// pause (ReleaseSpareMemorySoon).
void ReleaseSpareMemory();

// ReleaseSpareMemory on a thread of its own once no call of this has come for
// a moment (kSpareMemoryQuiet). Large requests that come one after another (a
// household's statement files, each uploaded and committed) reuse what the
// one before freed, and the allocator is walked once they pause, not between
// each while the next one runs (a walk holds each arena's lock: the next
// request's allocations wait for it, and then fault its pages in again).
void ReleaseSpareMemorySoon();
inline constexpr std::chrono::milliseconds kSpareMemoryQuiet{1000};

}  // namespace zorv::platform
