#pragma once
// Files compiled into the program (generated from splash/index.html and bridge.js).

#include <string_view>

namespace zorv::desktop {
std::string_view SplashPage();
std::string_view BridgeScript();
}  // namespace zorv::desktop
