#pragma once
// The operating system's services that the server uses directly: private
// files written atomically, private directories, the network interfaces and
// the host name. This header is the whole interface; os_posix.cpp implements
// it for Linux and other POSIX systems (another system gets a file of its own
// behind the same declarations).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::platform::os {

// Creates `dir` and its missing parents with mode 0700 (existing ones are
// left as they are). Throws platform::Error with the system's reason.
void MakePrivateDir(const std::string& dir);

// The whole file; nullopt when it does not exist. Any other failure (no
// permission, a directory in its place) throws platform::Error.
std::optional<std::string> ReadFile(const std::string& path);

// The steps of WritePrivateFile, for the caller to name a failure.
enum class WriteStep { MakeDir, CreateTemp, Chmod, Write, Sync, Close, Rename };

struct PrivateFile {
  std::string path;         // the file replaced
  std::string temp_prefix;  // the temporary file's name: prefix + random part + suffix,
  std::string temp_suffix;  // in the same directory
  bool sync = true;         // flush the data to stable storage before the rename
  // The words in front of a failure of each step ("write temp settings file").
  std::function<std::string(WriteStep)> words;
};

// Replaces the file atomically: makes its directory (0700), writes the bytes
// to a new temporary file of mode 0600 beside it, flushes it when asked,
// closes it and renames it over the path. A reader sees the old file or the
// new one. The temporary file is removed on every way out. Throws
// platform::Error "<words of the step>: <reason>".
void WritePrivateFile(const PrivateFile& file, std::string_view bytes);

// A network interface with its IPv4 addresses (dotted quads, in the order
// the system lists them).
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> ipv4;
};
// The machine's interfaces in the system's order; empty when they cannot be listed.
std::vector<Interface> Interfaces();

// The machine's host name. Throws platform::Error when it cannot be read.
std::string HostName();

}  // namespace zorv::platform::os
