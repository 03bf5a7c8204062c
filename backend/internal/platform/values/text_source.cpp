/*
 * Reads bytes by position from memory or a file, and loads a span of either through the same
 * ReadAt call.
 */
#include "internal/platform/values/text_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

std::size_t TextView::ReadAt(std::uint64_t at, char* buf, std::size_t n) const {
  // Also keeps the subtraction below from wrapping. With 10 bytes of text, at = 8 and n = 5 copies
  // 2.
  if (at >= text_.size()) return 0;
  const std::size_t k = std::min<std::uint64_t>(n, text_.size() - at);
  std::memcpy(buf, text_.data() + at, k);
  return k;
}

TextInFile::~TextInFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t TextInFile::ReadAt(std::uint64_t at, char* buf, std::size_t n) const {
  std::size_t got = 0;
  while (got < n && at + got < size_) {
    const std::size_t want = std::min<std::uint64_t>(n - got, size_ - at - got);
    const ssize_t k = ::pread(fd_, buf + got, want, static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw Error::Plain(std::string("read text file: ") + std::strerror(errno));
    // Zero before size_ means the file is shorter than stated; without this throw the loop would
    // never end.
    if (k == 0) throw Error::Plain("read text file: the file ends early");
    got += static_cast<std::size_t>(k);
  }
  return got;
}

char TextSpan::Front() const {
  char c = '\0';
  if (!Empty() && source->ReadAt(from, &c, 1) == 0) c = '\0';
  return c;
}

std::string TextSpan::Read() const {
  std::string out(static_cast<std::size_t>(Size()), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // ReadAt may return fewer bytes than asked, so the loop continues from where the last piece
    // stopped.
    const std::size_t k = source->ReadAt(from + got, out.data() + got, out.size() - got);
    if (k == 0) throw Error::Plain("read text: the text ends early");
    got += k;
  }
  return out;
}

}  // namespace zorv::platform
