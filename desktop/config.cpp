/*
 * Builds the program's one constant Config from literals and build-time macros and lends it out by
 * reference; the fallbacks below apply only to macros the build leaves undefined.
 */
#include "config.hpp"

#ifndef ZORV_DESKTOP_UPDATE_ENDPOINT
#define ZORV_DESKTOP_UPDATE_ENDPOINT ""
#endif
#ifndef ZORV_DESKTOP_UPDATE_KEY
#define ZORV_DESKTOP_UPDATE_KEY ""
#endif
#ifndef ZORV_DESKTOP_UPDATE_STALL_SECONDS
#define ZORV_DESKTOP_UPDATE_STALL_SECONDS 60
#endif
#ifndef ZORV_DESKTOP_SITE_HOST
#define ZORV_DESKTOP_SITE_HOST ""
#endif

namespace zorv::desktop {

const Config& BuiltConfig() {
  // Static storage keeps the returned reference, and the string views inside it, valid until the
  // program ends.
  static constexpr Config config{
      .product_name = "Zorvane",
      .version = "1.0.3",
      .identifier = "com.zorvane.desktop",
      .update_endpoint = ZORV_DESKTOP_UPDATE_ENDPOINT,
      .update_key = ZORV_DESKTOP_UPDATE_KEY,
      .site_host = ZORV_DESKTOP_SITE_HOST,
      .update_platform = "linux-x86_64",
      .update_stall_seconds = ZORV_DESKTOP_UPDATE_STALL_SECONDS,
      .width = 1280,
      .height = 800,
      .min_width = 960,
      .min_height = 640,
  };
  return config;
}

}  // namespace zorv::desktop
