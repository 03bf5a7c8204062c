#pragma once
// The browser application's files, compiled into the program at build time.
// Paths are relative to the bundle's top ("index.html", "assets/index-abc.js").
// The list is empty when the program was built without the application.

#include <span>
#include <string_view>

namespace zorv::webui {

struct BundleFile {
  std::string_view path;
  std::string_view data;
};

// Sorted by path.
std::span<const BundleFile> BundleFiles();

}  // namespace zorv::webui
