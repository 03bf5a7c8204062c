/*
 * Decides page calls in two steps. Check matches the operation against a fixed table, then tests
 * the window label and page address, and returns the entry's scope. It never sees the call's
 * argument, so for SiteAddress and ServerProgram the caller must still run the matching InScope
 * function.
 */
#include "permissions.hpp"

#include <array>
#include <boost/url/parse.hpp>

namespace zorv::desktop {
namespace {

struct Entry {
  std::string_view operation;
  Scope scope;
};

// What the web interface calls, and the updater's four operations, process
// control's relaunch, the opener and the runner. Nothing else is admitted.
constexpr std::array<Entry, 11> kAdmitted{{
    {"windows.getByLabel", Scope::None},
    {"window.unminimize", Scope::None},
    {"window.setFocus", Scope::None},
    {"windows.create", Scope::HelpWindow},
    {"updater.check", Scope::None},
    {"updater.download", Scope::None},
    {"updater.install", Scope::None},
    {"updater.downloadAndInstall", Scope::None},
    {"process.relaunch", Scope::None},
    {"opener.openUrl", Scope::SiteAddress},
    {"runner.execute", Scope::ServerProgram},
}};

bool IsShellPage(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  return u && u->scheme() == kShellScheme;
}

}  // namespace

bool OnServerOrigin(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  return u && u->scheme() == "http" && u->has_authority() && !u->has_userinfo() &&
         u->encoded_host() == "127.0.0.1" && u->port() == "8765";
}

Decision Check(std::string_view operation, std::string_view label, std::string_view address) {
  const Entry* entry = nullptr;
  for (const auto& e : kAdmitted) {
    if (e.operation == operation) entry = &e;
  }
  // A default Decision has admit false, so each early return here is a refusal.
  if (!entry) return {};
  if (label != "main" && label != "help") return {};
  const bool server = OnServerOrigin(address);
  if (!server && !IsShellPage(address)) return {};
  // The help window is made only from the web interface itself.
  if (entry->scope == Scope::HelpWindow && !server) return {};
  return {true, entry->scope};
}

bool SiteAddressInScope(std::string_view address, std::string_view site_host) {
  if (site_host.empty()) return false;
  auto u = boost::urls::parse_uri(address);
  // Any written port is refused, even ":443".
  if (!u || u->scheme() != "https" || !u->has_authority() || u->has_userinfo() || u->has_port()) return false;
  const std::string host = u->host();
  if (host.size() != site_host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != std::tolower(static_cast<unsigned char>(site_host[i]))) {
      return false;
    }
  }
  return true;
}

bool ServerProgramInScope(std::string_view program, size_t argument_count) {
  return program == "binaries/zorvane-server" && argument_count == 0;
}

}  // namespace zorv::desktop
