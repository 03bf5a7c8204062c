#pragma once
// The desktop settings file: read on every call (nothing is cached, so an
// edit by hand counts at the next read) and replaced atomically. A missing
// file is empty settings; a file that is not valid JSON is logged and read as
// empty settings; a file that exists but cannot be read is logged and kept:
// it reads as locked, and no change is written over it.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "internal/desktopsettings/desktopsettings.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::desktopsettings {

// The directory of the desktop files: that of the SQLite path ("./data" when
// the path is empty), made absolute when it can be.
std::string ResolveDir(const std::string& sqlitePath);

class Store {
 public:
  Store(const std::string& dir, platform::Logger logger);

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The settings as the file holds them now; never throws.
  File Load() const;

  // Reads the file, lets `fn` change it, and writes it when `fn` returns.
  // When `fn` throws, nothing is written. Throws ErrSettingsUnreadable (which
  // file, and why) for an unreadable file, or the write's error ("write temp settings file: ...").
  void Mutate(const std::function<void(File&)>& fn);

  // Tests: every read fails as a read error with this errno would (0: off),
  // for the failures a test cannot cause for real (an I/O error).
  void FailReadsWith(int err) { readFault_ = err; }

  // For a change that writes more than once: `fn` runs under the store's
  // lock with the file as read and may save any state of it, any number of
  // times. Throws ErrSettingsUnreadable for an unreadable file.
  using Save = std::function<void(const File&)>;
  void Hold(const std::function<void(File&, const Save&)>& fn);

 private:
  File read() const;
  void write(File f) const;

  std::string path_;
  platform::Logger logger_;
  mutable std::mutex mu_;
  std::atomic<int> readFault_{0};
};

}  // namespace zorv::desktopsettings
