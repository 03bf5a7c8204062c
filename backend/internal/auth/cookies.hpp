#pragma once
// The cookies of the authentication package: Path "/", no Domain, HttpOnly,
// SameSite Lax, Secure exactly when SESSION_COOKIE_SECURE is on; set with an
// absolute Expires, cleared with an empty value and Max-Age 0.

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::auth {

// The value of the first cookie `name` the request carries.
std::optional<std::string> CookieValue(const platform::Request& r, std::string_view name);

void SetCookie(platform::ResponseWriter& w, std::string_view name, std::string_view value, bool secure,
               platform::Timestamp expires);
void ClearCookie(platform::ResponseWriter& w, std::string_view name, bool secure);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HTTPDate(platform::Timestamp t);

}  // namespace zorv::auth
