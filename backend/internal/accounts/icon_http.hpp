#pragma once
// The HTTP side of website icons: serving a stored icon and reading an
// uploaded one. Kept apart from favicon.hpp so that storage sees no HTTP.

#include <optional>
#include <string>
#include <string_view>

#include "internal/accounts/favicon.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::accounts {

// Serves a stored icon with its entity tag (304 when If-None-Match names it),
// private caching for a day, no sniffing, and a policy that lets no content
// of the icon run; a stored type that is not an image is served as bytes.
void WriteIcon(platform::ResponseWriter& w, const platform::Request& r, const Favicon& icon);

// The bytes of a standard base64 text; otherwise answers 400
// "imageBase64 must be a base64-encoded image" itself and gives none.
std::optional<std::string> decodeIconUpload(platform::ResponseWriter& w, std::string_view text);

// The bound on outside calls as the household of `r`'s signed-in caller
// meets it, for the fetch of a website's icon.
platform::OutboundLimiter::Household IconFetchCalls(const platform::Request& r);
// The household of `r`'s signed-in caller, whose turn an icon decode takes
// at the decode gate.
std::string IconHousehold(const platform::Request& r);

}  // namespace zorv::accounts
