#include "webui/static.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::webui {

namespace {

using platform::Request;
using platform::ResponseWriter;

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A file's bytes as the build compressed them ("name.br", "name.gz" beside
// "name" in the bundle), and the tag of its content.
struct Encoded {
  std::string_view br, gzip;
  std::string tag;  // hex digest of the plain bytes
};

// FNV-1a over the bytes, twice with different seeds: a tag that changes with the content.
std::string ContentTag(std::string_view data) {
  auto fnv = [&](uint64_t h) {
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
    return h;
  };
  char out[33];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(fnv(14695981039346656037ULL)),
                static_cast<unsigned long long>(fnv(0x9e3779b97f4a7c15ULL)));
  return out;
}

// The bundle as files and the directories their paths imply. The compressed
// copies are not files of their own: they are other encodings of the file
// they sit beside.
class Tree {
 public:
  explicit Tree(std::span<const BundleFile> files) {
    std::vector<BundleFile> all(files.begin(), files.end());
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.path < b.path; });
    auto has = [&](std::string_view name) {
      return std::binary_search(all.begin(), all.end(), BundleFile{name, {}},
                                [](auto& a, auto& b) { return a.path < b.path; });
    };
    for (const auto& f : all) {
      std::string_view base = f.path.substr(0, f.path.size() - 3);
      bool variant = (EndsWith(f.path, ".br") || EndsWith(f.path, ".gz")) && has(base);
      if (!variant) files_.push_back(f);
    }
    encoded_.resize(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) encoded_[i].tag = ContentTag(files_[i].data);
    for (const auto& f : all) {
      std::string_view base = f.path.substr(0, f.path.size() - 3);
      if (f.path.size() < 4 || !has(base)) continue;
      size_t at = Index(base);
      if (EndsWith(f.path, ".br")) encoded_[at].br = f.data;
      if (EndsWith(f.path, ".gz")) encoded_[at].gzip = f.data;
    }
  }

  const BundleFile* File(std::string_view name) const {
    size_t at = Index(name);
    return at < files_.size() ? &files_[at] : nullptr;
  }

  const Encoded& EncodingsOf(const BundleFile& f) const { return encoded_[&f - files_.data()]; }

  // "" is the top directory.
  bool IsDir(std::string_view name) const {
    if (name.empty()) return true;
    std::string prefix = std::string(name) + "/";
    auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                               [](auto& f, const std::string& n) { return f.path < n; });
    return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
  }

 private:
  // files_.size() when the name is not a file.
  size_t Index(std::string_view name) const {
    auto it =
        std::lower_bound(files_.begin(), files_.end(), name, [](auto& f, std::string_view n) { return f.path < n; });
    return it != files_.end() && it->path == name ? static_cast<size_t>(it - files_.begin()) : files_.size();
  }

  std::vector<BundleFile> files_;
  std::vector<Encoded> encoded_;
};

// An If-None-Match that names the tag (weak or strong alike) or is "*".
bool TagMatches(const Request& r, std::string_view tag) {
  for (const std::string& header : r.headers.Values("If-None-Match")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.substr(0, 2) == "W/") item = item.substr(2);
      if (item == "*" || item == tag) return true;
    }
  }
  return false;
}

std::string ContentType(std::string_view name, std::string_view data) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  // Anything else by its first bytes.
  std::string_view head = data.substr(0, 512);
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && u != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// A single "bytes=" range over a body of `size` bytes: [start, end), or
// nullopt when the header is absent, malformed or asks for several ranges (the
// whole file is sent then); `unsatisfiable` set when no byte is in range.
std::optional<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view h, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view range = h.substr(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // A position of decimal digits; one past the largest 64-bit number counts
  // as that number (it lies past the end of any file all the same).
  auto num = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) v = UINT64_MAX;
    return true;
  };
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  uint64_t start = 0, last = 0;
  if (a.empty()) {  // suffix: the last N bytes
    if (!num(b, last)) return std::nullopt;
    if (last == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    start = last >= size ? 0 : size - last;
    return std::make_pair(start, size);
  }
  if (!num(a, start)) return std::nullopt;
  if (start >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return std::make_pair(start, size);
  if (!num(b, last) || last < start) return std::nullopt;
  return std::make_pair(start, last >= size - 1 ? size : last + 1);
}

// The file's bytes, in the smallest encoding the client takes (brotli, then
// gzip, as the build made them) unless it asks for a range. Hashed assets
// ("assets/name-hash.ext") never change under their name and are kept by
// browsers for a year; every other file (the entry page above all) is asked
// for again each time, and its tag answered 304 when the browser holds it.
void ServeContent(const Tree& tree, ResponseWriter& w, const Request& r, const BundleFile& file) {
  std::string_view name = file.path;
  std::string_view data = file.data;
  const Encoded& enc = tree.EncodingsOf(file);
  bool ranged = !r.headers.Get("Range").empty();
  std::string tag = enc.tag;
  std::string_view coding;
  if (!ranged && !enc.br.empty() && platform::AcceptsEncoding(r, "br")) {
    coding = "br";
    data = enc.br;
  } else if (!ranged && !enc.gzip.empty() && platform::AcceptsEncoding(r, "gzip")) {
    coding = "gzip";
    data = enc.gzip;
  }
  tag = "\"" + tag + (coding.empty() ? "" : "-" + std::string(coding)) + "\"";
  w.Header().Set("Content-Type", ContentType(name, file.data));
  w.Header().Set("Cache-Control", name.substr(0, 7) == "assets/" ? "public, max-age=31536000, immutable" : "no-cache");
  w.Header().Set("ETag", tag);
  if (!enc.br.empty() || !enc.gzip.empty()) w.Header().Set("Vary", "Accept-Encoding");
  if (TagMatches(r, tag)) {
    w.Header().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  if (!coding.empty()) w.Header().Set("Content-Encoding", std::string(coding));
  w.Header().Set("Accept-Ranges", "bytes");
  bool unsatisfiable = false;
  auto range = ParseRange(r.headers.Get("Range"), data.size(), unsatisfiable);
  if (unsatisfiable) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(data.size()));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(416);
    w.Write("invalid range: failed to overlap\n");
    return;
  }
  if (range) {
    auto [start, end] = *range;
    w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(data.size()));
    w.Header().Set("Content-Length", std::to_string(end - start));
    w.WriteHeader(206);
    if (r.method != "HEAD") w.WriteLasting(data.substr(start, end - start));
    return;
  }
  w.Header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.WriteLasting(data);
}

void NotFound(ResponseWriter& w, const Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  if (r.method != "HEAD") w.Write("404 page not found\n");
}

// A static-file server over the bundle with the behaviour browsers expect of
// one: index files, directory redirects, ranges. A directory is never listed:
// what the bundle holds is for the application to ask for by name.
void ServeFile(const Tree& tree, ResponseWriter& w, const Request& r, std::string_view url_path) {
  if (EndsWith(url_path, "/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string clean = CleanPath(url_path);
  std::string name = clean == "/" ? "" : clean.substr(1);
  if (tree.IsDir(name)) {
    if (!EndsWith(url_path, "/")) {
      auto slash = clean.rfind('/');
      LocalRedirect(w, r, clean.substr(slash + 1) + "/");
      return;
    }
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (const BundleFile* f = tree.File(index)) {
      ServeContent(tree, w, r, *f);
      return;
    }
    NotFound(w, r);
    return;
  }
  const BundleFile* f = tree.File(name);
  if (!f) {
    NotFound(w, r);
    return;
  }
  if (EndsWith(url_path, "/")) {
    auto slash = clean.rfind('/');
    LocalRedirect(w, r, "../" + clean.substr(slash + 1));
    return;
  }
  ServeContent(tree, w, r, *f);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

platform::Handler SpaHandler(std::span<const BundleFile> bundle) {
  auto tree = std::make_shared<const Tree>(bundle);
  return [tree](ResponseWriter& w, Request& r) {
    std::string url_path = PercentDecode(r.path.empty() ? "/" : r.path);
    if (url_path.front() != '/') url_path.insert(url_path.begin(), '/');
    if (url_path.rfind("/api/", 0) == 0) {
      platform::WriteError(w, 404, "not found");  // the API's own error body
      return;
    }
    std::string clean = CleanPath(url_path);
    std::string name = clean == "/" ? "index.html" : clean.substr(1);
    bool in_bundle = tree->File(name) || (tree->IsDir(name) && tree->File(name + "/index.html"));
    if (!in_bundle) {
      // A build's assets are named by their content: one not in this build
      // (a page left open across an upgrade asks for its old chunks) is
      // missing, and says so rather than pass the entry page off as a script.
      // The folder of the assets, and any folder in it, is missing alike.
      if (name == "assets" || name.rfind("assets/", 0) == 0) {
        w.Header().Set("Cache-Control", "no-cache");
        NotFound(w, r);
        return;
      }
      // Any other address: the entry page, and the application reads the address.
      ServeFile(*tree, w, r, "/");
      return;
    }
    ServeFile(*tree, w, r, url_path);
  };
}

bool MountStatic(platform::Router& router, std::span<const BundleFile> bundle) {
  bool has_index =
      std::any_of(bundle.begin(), bundle.end(), [](const BundleFile& f) { return f.path == "index.html"; });
  if (!has_index) return false;
  router.NotFound(SpaHandler(bundle));
  return true;
}

bool MountStatic(platform::Router& router) { return MountStatic(router, BundleFiles()); }

}  // namespace zorv::webui
