#pragma once
// A directory on a small disk of its own, for a test of what a full disk
// does: a tmpfs of the size asked for, mounted for the test (which needs
// root) and unmounted and removed with it.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zorv::platform::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    std::string t = "/tmp/zorv-small-disk-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) return;
    dir_ = t;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Whether the disk is there (false: the test cannot run as this user).
  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // Its bytes free now.
  [[nodiscard]] std::uint64_t Free() const {
    struct statvfs fs {};
    if (::statvfs(dir_.c_str(), &fs) != 0) return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace zorv::platform::testing
