#pragma once
// A small web site on loopback for the icon tests: fixed answers by request
// target, and the list of targets asked for, in order. Also images made to
// measure. For tests only.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/favicon.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/image/image.hpp"

namespace zorv::accounts::testing {

class IconSite {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  IconSite() : server_(options(), [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }) {
    server_.Start();
  }
  ~IconSite() { server_.Close(); }
  IconSite(const IconSite&) = delete;
  IconSite& operator=(const IconSite&) = delete;

  // The answer to GET `target` (path and query); anything else is 404.
  void Set(const std::string& target, Answer a) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(a);
  }
  void Redirect(const std::string& target, const std::string& location, int status = 302) {
    Set(target, Answer{status, "", {{"Location", location}}});
  }

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  int Port() const { return server_.Port(); }

  // The targets asked for so far, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The User-Agent of the last request.
  std::string LastUserAgent() const {
    std::lock_guard lock(mu_);
    return userAgent_;
  }

 private:
  static platform::HTTPServerOptions options() {
    platform::HTTPServerOptions o;
    o.bind = "127.0.0.1";
    o.port = "0";
    o.handler_threads = 4;
    return o;
  }

  void serve(platform::ResponseWriter& w, platform::Request& r) {
    Answer a{404, "not here", {}};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r.target);
      userAgent_ = r.headers.Get("User-Agent");
      auto it = answers_.find(r.target);
      if (it != answers_.end()) a = it->second;
    }
    for (const auto& [k, v] : a.headers) w.Header().Set(k, v);
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::string userAgent_;
  platform::HTTPServer server_;
};

// A fetcher whose guard also lets the loopback site through.
inline std::shared_ptr<FaviconFetcher> LoopbackFetcher() {
  return NewFaviconFetcherForTests([](const platform::IPAddress& a) { return a.IsLoopback(); });
}

// A PNG of w × h pixels of one colour.
inline std::string PNG(int w, int h, std::array<uint8_t, 4> rgba = {200, 30, 30, 255}) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) std::copy(rgba.begin(), rgba.end(), img.rgba.begin() + i);
  return *codecs::encodePNG(img);
}

// The signature and header chunk of a PNG of w × h pixels, without pixels:
// enough for the dimensions to be read and for decoding to fail.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\x00\x00\x00\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  s += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  s += std::string("\x00\x00\x00\x00", 4);      // CRC (not checked)
  return s;
}

}  // namespace zorv::accounts::testing
