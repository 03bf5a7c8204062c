/*
 * Finds the directory of the settings file, reads the file into a File record and writes such a
 * record back as indented JSON. Load and Hold take the store's lock and go through read(), which
 * turns the platform errors it catches into a File value. Mutate is Hold with one save after the
 * callback. Hold stops before the callback when the file could not be read, so write() is not
 * reached in that state.
 */
#include "internal/desktopsettings/store.hpp"

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>

#include "internal/platform/os/os.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::desktopsettings {

namespace {

// JSON with two spaces per level, keys in the order given.
void Indented(const boost::json::value& v, int depth, std::string& out) {
  auto pad = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  // Empty objects and arrays fall through to the last branch and print as {} or [] instead of
  // brackets around a blank line.
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& kv : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      // The key goes through the serializer too, so quotes and control characters in it come out
      // escaped.
      out += boost::json::serialize(boost::json::value(kv.key()));
      out += ": ";
      Indented(kv.value(), depth + 1, out);
    }
    out += "\n";
    pad(depth);
    out += "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      Indented(e, depth + 1, out);
    }
    out += "\n";
    pad(depth);
    out += "]";
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string ResolveDir(const std::string& sqlitePath) {
  std::filesystem::path dir =
      sqlitePath.empty() ? std::filesystem::path("./data") : std::filesystem::path(sqlitePath).parent_path();
  // A bare file name such as "zorv.db" has an empty parent path, which stands for the current
  // directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir.string();
  std::string out = abs.lexically_normal().string();
  // The size test keeps the root "/" from becoming an empty string.
  if (out.size() > 1 && out.back() == '/') out.pop_back();  // "." normalises to "dir/"
  return out;
}

Store::Store(const std::string& dir, platform::Logger logger)
    : path_((std::filesystem::path(dir) / kFileName).string()), logger_(std::move(logger)) {}

File Store::read() const {
  const std::string base(kFileName);
  std::optional<std::string> text;
  try {
    // Thrown inside the try, so a simulated fault takes the same path as a real read error.
    if (const int fault = readFault_.load()) {
      throw platform::Error::Plain("read " + path_ + ": " + std::strerror(fault), "PathError");
    }
    text = platform::os::ReadFile(path_);
  } catch (const platform::Error& e) {
    logger_.Error("desktop settings unreadable; the interface stays locked until the file can be read",
                  {platform::StrAttr("file", base), platform::StrAttr("error_types", e.ErrorTypes())});
    // "open <path>: <reason>" or "read <path>: <reason>": the reason is the system's.
    const std::string& message = e.Message();
    // The last ": " is searched because the path may hold one as well: "open /a: b/x: Permission
    // denied" leaves "Permission denied".
    const size_t colon = message.rfind(": ");
    File f;
    f.unreadable = "the settings file " + path_ + " cannot be read: " +
                   (colon == std::string::npos ? message : message.substr(colon + 2));
    return f;
  }
  if (!text) return File{};
  try {
    File f = platform::json::Decode<File>(*text, platform::json::kLenient);
    if (f.version == 0) f.version = 1;
    return f;
  } catch (const platform::Error& e) {
    logger_.Error("desktop settings file is not valid JSON; continuing with no passphrase and no mail",
                  {platform::StrAttr("file", base), platform::StrAttr("error_types", e.ErrorTypes())});
    return File{};
  }
}

void Store::write(File f) const {
  // f is a copy, so setting the version here does not touch the caller's record.
  f.version = 1;
  std::string text;
  try {
    // The text is complete before any file is touched, so a failure to encode leaves the old
    // settings in place.
    Indented(boost::json::parse(platform::json::Encode(f)), 0, text);
  } catch (...) {
    platform::RethrowWrapped("encode desktop settings");
  }
  text += "\n";
  platform::os::PrivateFile out;
  out.path = path_;
  out.temp_prefix = ".desktop-settings-";
  out.temp_suffix = ".tmp";
  out.sync = true;
  out.words = [](platform::os::WriteStep s) -> std::string {
    using S = platform::os::WriteStep;
    switch (s) {
      case S::MakeDir:
        return "create settings directory";
      case S::CreateTemp:
        return "create temp settings file";
      case S::Chmod:
        return "chmod temp settings file";
      case S::Write:
        return "write temp settings file";
      case S::Sync:
        return "sync temp settings file";
      case S::Close:
        return "close temp settings file";
      case S::Rename:
        return "replace settings file";
    }
    return "write settings file";
  };
  platform::os::WritePrivateFile(out, text);
}

File Store::Load() const {
  std::lock_guard lock(mu_);
  return read();
}

void Store::Hold(const std::function<void(File&, const Save&)>& fn) {
  // The lock covers the read, the callback and every save, so changes through one Store cannot
  // interleave. The mutex is not recursive: fn must not call Load, Mutate or Hold on the same
  // store.
  std::lock_guard lock(mu_);
  File f = read();
  if (f.unreadable) throw platform::Error(ErrSettingsUnreadable, *f.unreadable);
  // write() takes no lock itself and relies on the one held here. States saved before fn throws
  // stay on disk.
  fn(f, [this](const File& next) { write(next); });
}

void Store::Mutate(const std::function<void(File&)>& fn) {
  Hold([&](File& f, const Save& save) {
    fn(f);
    save(f);
  });
}

}  // namespace zorv::desktopsettings
