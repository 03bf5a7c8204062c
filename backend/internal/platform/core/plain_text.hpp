#pragma once
// Failures told to people who did not make the request that failed: a job's
// error, a bank sync's end, the server's last words. The storage faults
// have words of their own: what happened and what to do about it.

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// A storage fault in words. `happened` is empty where the failure's own
// message says it (it names the file or folder); `remedy` is empty where
// trying again is all there is to do.
struct StorageWords {
  std::string_view happened;  // "the disk holding the data is full"
  std::string_view remedy;    // "free some space"
};

// The words of the storage fault `e` carries; none for any other failure.
std::optional<StorageWords> StorageWordsOf(const Error& e);

// For a storage fault that asks for something to be done (a full disk, a
// damaged or read-only file, a database at its connection limit), what
// happened and what to do (`then_what`: "try again"), then the failure
// itself; any other failure's own text.
std::string PlainText(const Error& e, std::string_view then_what);

// For a storage fault, "<what happened>, so <stopped>; <what to do>, then
// <again>" ("the database could not be reached, so this sync stopped; start
// it again"); none for any other failure.
std::optional<std::string> StoppedBy(const Error& e, std::string_view stopped, std::string_view again);

}  // namespace zorv::platform
