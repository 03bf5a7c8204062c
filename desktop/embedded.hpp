#pragma once
// Files compiled into the program (generated from splash/index.html, bridge.js and channel.js).

#include <string_view>

namespace zorv::desktop {
std::string_view SplashPage();
std::string_view BridgeScript();
std::string_view ChannelScript();
}  // namespace zorv::desktop
