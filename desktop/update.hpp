#pragma once
// Updates: the release manifest, version comparison, minisign signatures and
// the package's installation beside the running shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::desktop {

// A semantic version (major.minor.patch, optional pre-release and build).
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
// Nothing when the text is not a strict semantic version.
std::optional<SemVer> ParseSemVer(std::string_view text);
// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int Compare(const SemVer& a, const SemVer& b);

// Verifies a minisign signature (the text of a .minisig file) over the data
// with a public key given as base64 of the key's two-line text. Throws
// std::runtime_error saying what failed; returns when it verifies.
void VerifyMinisign(std::string_view data, std::string_view signature_text, std::string_view public_key_b64);

// What a check found: the release's entry for this platform.
struct Release {
  std::string current_version;
  std::string version;
  std::string date;
  std::string notes;
  std::string manifest;  // the manifest as read
  std::string url;
  std::string signature;
};

// Reads a manifest: nothing when its version is not newer than the current
// one; throws when it cannot be read or has no entry for the platform.
std::optional<Release> ReadManifest(std::string_view manifest, std::string_view current_version,
                                    std::string_view platform);

// What every updater operation answers in a build made without an update
// address and key.
inline constexpr std::string_view kUpdatesOff = "updates are off for this build";

// Fetches an address over HTTP(S) with a size limit; throws on failure or a
// status other than 200. A transfer that receives nothing for
// `stall_seconds` gives up ("the download stalled: ...").
std::string Fetch(const std::string& url, size_t max_bytes, long stall_seconds = 60);

// The package's two programs unpacked into a staging folder inside dir.
struct Staged {
  std::string folder;
  std::string desktop;  // the new shell
  std::string server;   // the new server
};
// Unpacks a tar.gz holding "zorvane-desktop" and "zorvane-server" at its top.
Staged StagePackage(std::string_view package, const std::string& dir);
// Replaces the shell and the server by the staged ones, each by an atomic
// rename; when the second rename fails the first is undone. Throws when
// nothing was swapped. Removes the staging folder in every case.
void SwapIn(const Staged& staged, const std::string& shell_path, const std::string& server_path);
// Removes a staging folder that is not swapped in.
void Discard(const Staged& staged);

}  // namespace zorv::desktop
