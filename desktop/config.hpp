#pragma once
// The shell's configuration: constant data compiled into the program. The
// addresses outside this machine (update endpoint, product web site) and the
// update key are set when the program is built (the make and CMake variables
// ZORV_DESKTOP_UPDATE_ENDPOINT, ZORV_DESKTOP_UPDATE_KEY, ZORV_DESKTOP_SITE_HOST);
// without an endpoint and a key, updates are off.

#include <string_view>

namespace zorv::desktop {

struct Config {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view update_endpoint;  // empty: no update address
  std::string_view update_key;       // base64 of the minisign public key's two lines
  std::string_view site_host;        // the product web site's host; empty: none
  std::string_view update_platform;
  long update_stall_seconds;         // a download that receives nothing this long gives up
  int width, height, min_width, min_height;
};

// The configuration this program was built with.
const Config& BuiltConfig();

// True when the build has an update address and a key.
inline bool UpdatesOn(const Config& c) { return !c.update_endpoint.empty() && !c.update_key.empty(); }

}  // namespace zorv::desktop
