/*
 * Finds, checks and installs an update in separate steps. ReadManifest decides through ParseSemVer
 * and Compare whether a release is newer and returns its address and signature, Fetch downloads,
 * VerifyMinisign checks bytes against a public key, StagePackage unpacks them into a staging
 * folder and SwapIn renames the programs into place. The steps share no state and do not check
 * that earlier ones ran, so a caller must verify the package before staging those same bytes.
 * Failures are thrown with a text naming the failed step.
 */
#include "update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zorv::desktop {
namespace {

// Reads a decimal number without leading zeros: "0" and "10" pass, "07" and "" do not. The
// 19-digit cap rules out overflow, since nineteen nines are still below the 64-bit maximum of
// 18446744073709551615.
std::optional<unsigned long long> Numeric(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool Identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Empty parts are kept, so "1..2" gives three parts and "" gives one; callers rely on this to
// reject stray separators. The views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    // For the last part, at is npos and the length far too large; substr cuts it to what remains.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Base64Decode(std::string_view text, const char* what) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // No characters are set to be ignored and no end pointer is passed, so a space, a line break or
  // trailing text makes decoding fail. Empty text decodes to an empty string, which is why callers
  // check lengths.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error(std::string(what) + " is not valid base64");
  }
  out.resize(len);
  return out;
}

// The lines of a text, without their endings ("\n" or "\r\n").
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  // Trailing empty lines are dropped below, so a final newline does not change the line count;
  // empty lines in the middle stay.
  for (auto part : Split(text, '\n')) {
    if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    lines.emplace_back(part);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Lengths are not checked here: sig must hold 64 bytes and key 32.
bool Verify(std::string_view sig, std::string_view message, const unsigned char* key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), key) == 0;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first because it may contain '-'. "1.2.3-rc.1+a-b" leaves
  // "1.2.3-rc.1", then pre-release {"rc", "1"} and core "1.2.3". The build identifiers are checked
  // but not kept.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.')) {
      if (!Identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(text.substr(dash + 1), '.')) {
      if (!Identifier(id)) return std::nullopt;
      bool digits = true;
      for (char c : id) digits = digits && c >= '0' && c <= '9';
      if (digits && !Numeric(id)) return std::nullopt;  // no leading zeros
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = Split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto a = Numeric(core[0]), b = Numeric(core[1]), c = Numeric(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    // Numbers compare by value, so rc.2 comes before rc.10, which text order would reverse.
    // ParseSemVer refuses digit-only identifiers that Numeric cannot read, so for parsed versions
    // an empty result here means a non-numeric identifier.
    const auto na = Numeric(a.pre[i]), nb = Numeric(b.pre[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers come first
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // With equal shared identifiers the shorter list comes first: 1.0.0-beta is below 1.0.0-beta.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

void VerifyMinisign(std::string_view data, std::string_view signature_text, std::string_view public_key_b64) {
  // Returns 1 when already initialised, so repeating the call is fine and only a negative result
  // is a failure.
  if (sodium_init() < 0) throw std::runtime_error("the signature library could not start");
  const auto key_lines = Lines(Base64Decode(public_key_b64, "the public key"));
  if (key_lines.size() != 2) throw std::runtime_error("the public key is not a minisign key");
  const std::string key = Base64Decode(key_lines[1], "the public key");
  // 42 bytes are the two-letter algorithm, an 8-byte key id and the 32-byte key. A signature has
  // the same first ten bytes followed by 64 signature bytes, 74 in total.
  if (key.size() != 42 || key.compare(0, 2, "Ed") != 0) throw std::runtime_error("the public key is not a minisign key");

  const auto lines = Lines(signature_text);
  if (lines.size() != 4 || lines[2].rfind("trusted comment: ", 0) != 0) {
    throw std::runtime_error("the signature is not a minisign signature");
  }
  const std::string sig = Base64Decode(lines[1], "the signature");
  if (sig.size() != 74) throw std::runtime_error("the signature is not a minisign signature");
  // Comparing key ids first gives a clearer message than a failed verification would.
  if (sig.compare(2, 8, key, 2, 8) != 0) throw std::runtime_error("the signature was made with another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const std::string_view ed(sig.data() + 10, 64);

  const std::string_view alg(sig.data(), 2);
  bool ok;
  // The case of the second letter decides what was signed: "ED" covers the 64-byte BLAKE2b hash of
  // the data, "Ed" the data itself.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = Verify(ed, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk);
  } else if (alg == "Ed") {
    ok = Verify(ed, data, pk);
  } else {
    throw std::runtime_error("the signature uses an unknown algorithm");
  }
  if (!ok) throw std::runtime_error("the signature does not match the package");

  const std::string global = Base64Decode(lines[3], "the signature");
  if (global.size() != 64) throw std::runtime_error("the signature is not a minisign signature");
  // The second signature covers the first one's 64 bytes plus the comment text without its prefix,
  // so a trusted comment cannot be altered or moved to another signature.
  const std::string signed_comment = std::string(ed) + lines[2].substr(std::strlen("trusted comment: "));
  if (!Verify(global, signed_comment, pk)) throw std::runtime_error("the signature's trusted comment does not verify");
}

std::optional<Release> ReadManifest(std::string_view manifest, std::string_view current_version,
                                    std::string_view platform) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(manifest, ec);
  if (ec || !doc.is_object()) throw std::runtime_error("the release manifest is not a JSON object");
  const auto& obj = doc.as_object();
  const auto* version = obj.if_contains("version");
  if (!version || !version->is_string()) throw std::runtime_error("the release manifest has no version");
  const auto release = ParseSemVer(version->as_string());
  const auto current = ParseSemVer(current_version);
  if (!release || !current) throw std::runtime_error("the release manifest's version is not a semantic version");
  // Decided before the platform entry is looked at, so an equal or older release without a package
  // for this platform is no error. Build metadata does not count: 1.4.0+2 is not newer than 1.4.0.
  if (Compare(*release, *current) <= 0) return std::nullopt;

  // A missing or non-string field becomes empty text. That is accepted for the date and notes,
  // while url and signature are checked below.
  const auto text = [&](const boost::json::object& o, std::string_view key) -> std::string {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const auto* platforms = obj.if_contains("platforms");
  const auto* entry = platforms && platforms->is_object() ? platforms->as_object().if_contains(platform) : nullptr;
  if (!entry || !entry->is_object()) {
    throw std::runtime_error("the release has no package for " + std::string(platform));
  }
  Release r;
  r.current_version = current_version;
  r.version = version->as_string();
  r.date = text(obj, "pub_date");
  r.notes = text(obj, "notes");
  r.manifest = manifest;
  r.url = text(entry->as_object(), "url");
  r.signature = text(entry->as_object(), "signature");
  if (r.url.empty() || r.signature.empty()) throw std::runtime_error("the release's package has no url or signature");
  return r;
}

std::string Fetch(const std::string& url, size_t max_bytes, long stall_seconds) {
  if (url.empty()) throw std::runtime_error("no update address is configured");
  struct Body {
    std::string data;
    size_t max;
  } body{{}, max_bytes};
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("could not start a download");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Less than a byte a second for that long: the transfer has stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The + turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    auto* b = static_cast<Body*>(ud);
    // Returning less than was offered makes curl abort the transfer. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 are refused.
    if (b->data.size() + s * n > b->max) return 0;
    b->data.append(p, s * n);
    return s * n;
  });
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    throw std::runtime_error("the download stalled: no data arrived for " + std::to_string(stall_seconds) +
                             " seconds; try again later");
  }
  if (rc != CURLE_OK) throw std::runtime_error(std::string("download failed: ") + curl_easy_strerror(rc));
  // Redirects are not followed, since curl does so only on request, so a 302 ends here too.
  if (status != 200) throw std::runtime_error("download failed: status " + std::to_string(status));
  return std::move(body.data);
}

Staged StagePackage(std::string_view package, const std::string& dir) {
  // The staging folder lies inside dir because SwapIn renames out of it, and rename cannot cross
  // file systems; dir must share one with the installed programs. mkdtemp fills in the XXXXXX in
  // place, so the paths are built after it.
  std::string folder = dir + "/.zorvane-update-XXXXXX";
  if (!::mkdtemp(folder.data())) throw std::runtime_error(std::string("staging folder: ") + std::strerror(errno));
  Staged s{folder, folder + "/zorvane-desktop", folder + "/zorvane-server"};
  try {
    const std::string archive = folder + "/package.tar.gz";
    {
      std::ofstream f(archive, std::ios::binary);
      f.write(package.data(), static_cast<std::streamsize>(package.size()));
      // Checks opening, writing and flushing together, as an earlier failure stays set on the
      // stream. The enclosing block closes the file before tar reads it.
      if (!f.flush()) throw std::runtime_error("could not write the package");
    }
    // Only the two programs are taken out of the archive, as the user's own files.
    const char* argv[] = {"tar", "-xzf", archive.c_str(), "-C", folder.c_str(), "--no-same-owner",
                          "--", "zorvane-desktop", "zorvane-server", nullptr};
    pid_t pid;
    // Started without a command shell, so spaces or quotes in the paths need no escaping. tar
    // exits with an error when a named program is not in the archive, which the status check below
    // turns into an exception.
    if (::posix_spawnp(&pid, "tar", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("could not start tar to unpack the package");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the package is not a tar.gz holding zorvane-desktop and zorvane-server");
    }
    for (const auto* p : {&s.desktop, &s.server}) {
      struct stat st{};
      // lstat does not follow links, so a symbolic link or folder under a program's name is
      // refused before chmod, which would follow a link, touches it.
      if (::lstat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error("the package is not a tar.gz holding zorvane-desktop and zorvane-server");
      }
      ::chmod(p->c_str(), 0755);
    }
    std::filesystem::remove(archive);
  } catch (...) {
    Discard(s);
    throw;
  }
  return s;
}

void Discard(const Staged& staged) {
  // Taking an error code keeps a failed removal from throwing and hiding the error that led here.
  std::error_code ec;
  std::filesystem::remove_all(staged.folder, ec);
}

void SwapIn(const Staged& staged, const std::string& shell_path, const std::string& server_path) {
  // The hard link gives the old server a second name, so it survives the rename over server_path
  // and that path is never without a program in between.
  const std::string old_server = staged.folder + "/previous-server";
  const bool had_server = ::link(server_path.c_str(), old_server.c_str()) == 0;
  if (::rename(staged.server.c_str(), server_path.c_str()) != 0) {
    // Saved first because the file calls in Discard may change errno.
    const int e = errno;
    Discard(staged);
    throw std::runtime_error(std::string("could not replace zorvane-server: ") + std::strerror(e));
  }
  if (::rename(staged.desktop.c_str(), shell_path.c_str()) != 0) {
    const int e = errno;
    // Has to come before Discard, which deletes the staging folder and the link in it.
    if (had_server) ::rename(old_server.c_str(), server_path.c_str());
    Discard(staged);
    throw std::runtime_error(std::string("could not replace zorvane-desktop: ") + std::strerror(e));
  }
  Discard(staged);
}

}  // namespace zorv::desktop
