#pragma once
// Serving the embedded browser application: files of the bundle, the entry
// page for every path the bundle does not hold (the application's own router
// reads the address), and the JSON not-found answer for unknown /api/ paths.

#include <span>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "webui/bundle.hpp"

namespace zorv::webui {

// Registers the web handler as the router's not-found handler when the bundle
// holds index.html; returns whether it did. A server built without the
// application mounts nothing and still starts. The files' bytes are sent from
// where they lie (ResponseWriter::WriteLasting), so a bundle given here must
// outlive every server that serves it.
bool MountStatic(platform::Router& router);
bool MountStatic(platform::Router& router, std::span<const BundleFile> bundle);

// The web handler over a bundle (exposed for tests).
platform::Handler SpaHandler(std::span<const BundleFile> bundle);

// Lexical clean of a slash-separated path: repeated slashes collapsed, "." and
// ".." resolved (never above the root), no trailing slash; "/" for empty.
std::string CleanPath(std::string_view path);

}  // namespace zorv::webui
