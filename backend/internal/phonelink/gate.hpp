#pragma once
// The phone gate: what the phone listener puts in front of the main router.
// A phone reaches a fixed list of method and path pairs and nothing else;
// every admitted request is marked as having come through the phone listener
// (platform::IsViaPhone), and runs the same middleware chain and handlers as
// a local one.

#include <string_view>

#include "internal/platform/http/http.hpp"

namespace zorv::phonelink {

// Whether a phone may call `method` on `path` (the raw path, without query).
// A placeholder segment ("{id}") matches any non-empty segment; a trailing or
// doubled "/" matches nothing.
bool Allowed(std::string_view method, std::string_view path);

// Admits what Allowed admits, marked; anything else answers 404
// {"error":"not found","code":"not_found"} and never reaches `next`.
platform::Handler Gate(platform::Handler next);

}  // namespace zorv::phonelink
