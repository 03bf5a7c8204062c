#pragma once
// Files compiled into the program (generated from splash/index.html, bridge.js,
// channel.js and icons/zorvane.svg).

#include <string_view>

namespace zorv::desktop {
std::string_view SplashPage();
std::string_view BridgeScript();
std::string_view ChannelScript();
std::string_view IconSvg();
}  // namespace zorv::desktop
