/*
 * Keeps answer bytes on disk until the connection can send them. Append opens a nameless file on
 * first use, writes at its end and returns the offset, which the sending side later reads back
 * with pread and frees by punching holes. Those holes keep the file's size, so offsets handed out
 * earlier stay valid. The sweep removes named files left by a process that died between creating
 * and unlinking one.
 */
#include "internal/platform/http/httpserver_spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

namespace zorv::platform::httpserve {

std::optional<DiskRoom> LookAtDisk(const std::string& dir) {
  struct statvfs fs {};
  if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  // The second figure is a sixteenth of the file system, at most 256 MiB: 1 GiB gives 64 MiB, and
  // from 4 GiB up it stays at 256 MiB.
  return DiskRoom{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize, std::min<std::uint64_t>(size / 16, 256ull << 20)};
}

int OpenSpoolFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/" + std::string(kSpoolFilePrefix) + "XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  // mkostemp has put the real name into path; the open descriptor keeps the file alive without it.
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

bool WriteAllAt(int fd, std::array<std::string_view, 3> parts, std::uint64_t at) {
  for (;;) {
    std::array<iovec, 3> iov{};
    int count = 0;
    for (const auto part : parts) {
      if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) return true;
    const ssize_t n = ::pwritev(fd, iov.data(), count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, yet callers read it after false.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // A short write trims the views from the front: 60 bytes out of parts of 10, 100 and 5 leave
    // 0, 50 and 5.
    for (auto& part : parts) {
      const std::size_t k = std::min(left, part.size());
      part.remove_prefix(k);
      left -= k;
    }
  }
}

namespace {

bool IsStaleSpoolName(std::string_view name) {
  if (name.size() != kSpoolFilePrefix.size() + 6 || !name.starts_with(kSpoolFilePrefix)) return false;
  name.remove_prefix(kSpoolFilePrefix.size());
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

std::int64_t Spool::Append(const std::string& dir, std::array<std::string_view, 3> parts) {
  if (fd < 0) {
    fd = OpenSpoolFile(dir);
    if (fd < 0) return -1;
  }
  if (!WriteAllAt(fd, parts, end)) {
    // ftruncate may overwrite the errno that tells why the write failed.
    const int e = errno;
    // What did go in is given back to the file system.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
      // Taken over by the next bytes, or gone with the file.
    }
    errno = e;
    return -1;
  }
  const auto at = static_cast<std::int64_t>(end);
  // Moves only after a complete write, so a failed append leaves the next one the same offset.
  for (const auto part : parts) end += part.size();
  return at;
}

void Spool::Close() {
  if (fd >= 0) ::close(std::exchange(fd, -1));
  end = 0;
}

int RemoveStaleSpoolFiles(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd, and closedir closes it.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsStaleSpoolName(e->d_name)) continue;
    // The entry itself, never what a link names; only this user's files.
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace zorv::platform::httpserve
