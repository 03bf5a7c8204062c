#pragma once
// Memory the process keeps for reuse between calls (a password hash's work
// area, the allocator's freed pages) that large work asks back first: an
// import of a large statement file should not stack its own memory on top of
// memory nobody is using.

#include <functional>

namespace zorv::platform {

// Adds a way to hand back memory kept for reuse; `release` must be safe to
// call from any thread at any time, and again.
void KeepsSpareMemory(std::function<void()> release);

// Hands back every kept region; quick (one unmapping each).
void ReleaseKeptMemory();

// Hands back every kept region and the memory the allocator holds free. The
// second walks every arena of the allocator and costs far more: large work
// leaves it for after its answer (ResponseWriter::AfterAnswer).
void ReleaseSpareMemory();

}  // namespace zorv::platform
