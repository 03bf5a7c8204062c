// The POSIX implementation of the operating-system layer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "internal/platform/core/error.hpp"
#include "internal/platform/os/os.hpp"

namespace zorv::platform::os {

namespace {

[[noreturn]] void ThrowErrno(std::string_view words, int err) {
  throw Error::Plain(std::string(words) + ": " + std::strerror(err), "PathError");
}

std::string DirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

void MakePrivateDir(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("mkdir " + built.string(), errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) ThrowErrno("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) throw Error::Plain("mkdir " + dir + ": not a directory", "PathError");
}

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno("open " + path, errno);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ThrowErrno("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WritePrivateFile(const PrivateFile& f, std::string_view bytes) {
  auto fail = [&](WriteStep step, int err) {
    std::string words = f.words ? f.words(step) : std::string("write ") + f.path;
    ThrowErrno(words, err);
  };
  const std::string dir = DirOf(f.path);
  try {
    MakePrivateDir(dir);
  } catch (const Error& e) {
    throw Error::Plain((f.words ? f.words(WriteStep::MakeDir) : std::string("mkdir")) + ": " + e.Message(),
                       "PathError");
  }
  std::string temp = (std::filesystem::path(dir) / (f.temp_prefix + "XXXXXX" + f.temp_suffix)).string();
  int fd = ::mkstemps(temp.data(), static_cast<int>(f.temp_suffix.size()));
  if (fd < 0) fail(WriteStep::CreateTemp, errno);
  // The temporary name goes on every way out; after the rename there is nothing left to remove.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  auto fail_open = [&](WriteStep step) {
    int err = errno;
    ::close(fd);
    fail(step, err);
  };
  if (::fchmod(fd, 0600) != 0) fail_open(WriteStep::Chmod);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_open(WriteStep::Write);
    }
    done += static_cast<size_t>(n);
  }
  if (f.sync && ::fsync(fd) != 0) fail_open(WriteStep::Sync);
  if (::close(fd) != 0) fail(WriteStep::Close, errno);
  if (::rename(temp.c_str(), f.path.c_str()) != 0) fail(WriteStep::Rename, errno);
}

std::vector<Interface> Interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, added] = index.try_emplace(a->ifa_name, out.size());
    if (added) {
      Interface i;
      i.name = a->ifa_name;
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(i));
    }
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out[it->second].ipv4.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) ThrowErrno("hostname", errno);
  return buf;
}

}  // namespace zorv::platform::os
