#pragma once
// A connection's spool file (httpserver.hpp): where the bytes of its answers
// wait, beyond what it holds in memory, until its client takes them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform::httpserve {

// What each connection holds in memory of the answers its client has not
// taken yet: its pieces waiting to be written and the buffer its spool file
// is read into. Beyond it, an answer's bytes wait in the connection's spool
// file (an unlinked temporary file), read back as the client takes them.
inline constexpr std::int64_t kAnswerMemory = 256 * 1024;
// How much of a spool file is read at a time (counted in kAnswerMemory).
inline constexpr std::size_t kSpoolRead = 64 * 1024;

// The answer being written appends to the file (on its handler thread; one
// answer at a time), the I/O thread reads it back and gives what it has sent
// back to the file system; the file is closed once the answer is out.
struct Spool {
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() { Close(); }

  // Appends `parts` at `end`, making the file in `dir` first when there is
  // none: the offset they went to, or -1 (errno set, nothing of them kept)
  // when the file cannot be made or takes no more (a full disk).
  std::int64_t Append(const std::string& dir, std::array<std::string_view, 3> parts);
  // The answer is out: the file goes until another answer needs one.
  void Close();

  int fd = -1;                          // -1 until the first bytes go to it
  std::uint64_t end = 0;                // where the next bytes go (the writer's)
  std::atomic<std::int64_t> memory{0};  // what the connection holds in memory (kAnswerMemory)
};

// A new spool file in `dir`, unlinked; -1 with errno set when none can be made.
int OpenSpoolFile(const std::string& dir);
// Writes `parts` whole at `at`; false (errno set) when the file takes no more.
bool WriteAllAt(int fd, std::array<std::string_view, 3> parts, std::uint64_t at);

// The disk that files waiting to be sent or read lie on (answers' spool
// files, request bodies kept on disk): what it has free now and the part
// of it those files always leave free for the database and everything
// else on it, a sixteenth of the disk (256 MB at most). One rule for all of
// them: a file takes no more once the disk would keep less than `kept`.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t kept = 0;
  // Whether `n` more bytes leave the disk its kept part.
  [[nodiscard]] bool Takes(std::uint64_t n) const { return free >= kept && free - kept >= n; }
};
// The disk of `dir` now; none when it cannot be looked at (the files' own
// writes then tell).
std::optional<DiskRoom> LookAtDisk(const std::string& dir);

// A spool file is made without a name where the file system allows it; else
// it is named kSpoolFilePrefix and six characters for the moment between
// its making and its unlinking.
inline constexpr std::string_view kSpoolFilePrefix = "zorv-answer-";

// Removes the spool files that an earlier run left in `dir` (it ended
// between making one and unlinking it): the regular files of this user
// named as above. Returns how many went.
int RemoveStaleSpoolFiles(const std::string& dir);

}  // namespace zorv::platform::httpserve
