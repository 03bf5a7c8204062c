#pragma once
// Which native operations a page in the shell's windows may call. The shell
// decides from what it knows itself, the calling window's label and the
// address its web view shows, never from anything the page sends.

#include <string>
#include <string_view>

namespace zorv::desktop {

// The only origin of the web interface, and the scheme of the built-in pages.
inline constexpr std::string_view kServerOrigin = "http://127.0.0.1:8765";
inline constexpr std::string_view kShellScheme = "zorvane";

enum class Scope {
  None,          // the operation takes no address or program
  SiteAddress,   // opener: only https addresses on the product web site's host
  ServerProgram, // runner: only the shipped server program, without arguments
  HelpWindow,    // window creation: only the label "help", on the server's origin
};

struct Decision {
  bool admit = false;
  Scope scope = Scope::None;
};

// The decision for one call: operation name, the calling window's label and
// the address of the page it shows.
Decision Check(std::string_view operation, std::string_view window_label, std::string_view page_address);

// True when the page address is the web interface on the server's origin.
bool OnServerOrigin(std::string_view page_address);

// The scopes, applied to an admitted call's argument. site_host empty: no
// address is in scope.
bool SiteAddressInScope(std::string_view address, std::string_view site_host);
bool ServerProgramInScope(std::string_view program, size_t argument_count);

}  // namespace zorv::desktop
