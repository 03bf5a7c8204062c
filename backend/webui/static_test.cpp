/*
 * Runs whole requests through a real router with the web handler mounted over small in-memory
 * bundles, and checks the recorded status, headers and body. Serve covers the shared bundle; the
 * encoding test has a helper of its own because it needs compressed copies beside the files. Most
 * checks are tables of cases, with a trace naming the failing row. The last two tests cover the
 * refusal to mount without an entry page and the path cleaning by itself.
 */
#include "webui/static.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::webui {
namespace {

// Left out of path order on purpose of no test: the handler sorts its own copy. The icon gives its
// length because its first byte is NUL, which would end a plain literal at once. "help/guide.md"
// makes a folder with no index page, and ".md" has no entry in the type table, so its type comes
// from the bytes.
const std::vector<BundleFile> kBundle = {
    {"assets/app-1a2b.js", "console.log(1)"},
    {"assets/app-1a2b.css", "body{}"},
    {"favicon.ico", std::string_view("\0\0\1\0", 4)},
    {"index.html", "<!doctype html><div id=\"app\"></div>"},
    {"notes.md", "# Notes\n"},
    {"help/guide.md", "# Guide\n"},
};

// Builds a new router for each request, so no case depends on an earlier one. The handler sends
// file bytes from where they lie, which holds here because kBundle lives as long as the program.
platform::ResponseRecorder Serve(const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::Router router;
  EXPECT_TRUE(MountStatic(router, kBundle));
  platform::Request r = platform::NewRequest(method, target);
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  platform::ResponseRecorder w;
  router.ServeHTTP(w, r);
  return w;
}

TEST(Static, Answers) {
  struct Case {
    std::string method, target;
    int status;
    std::string type, body, location;
  };
  const std::string index = "<!doctype html><div id=\"app\"></div>";
  // Paths are decoded and cleaned before the lookup: "/a/%2e%2e/%2e%2e/etc/passwd" becomes
  // "/etc/passwd", which the bundle lacks, so the entry page answers. "/api" has no slash after it
  // and so misses the "/api/" prefix that gets the JSON error.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/settings", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/accounts/42/import?from=x", 200, "text/html; charset=utf-8", index, ""},
      {"POST", "/settings", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/api", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/api/nope", 404, "application/json; charset=utf-8", "{\"error\":\"not found\"}\n", ""},
      {"GET", "/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)", ""},
      {"GET", "/assets/app-1a2b.css", 200, "text/css; charset=utf-8", "body{}", ""},
      // An asset of another build (a tab open across an upgrade) is missing,
      // not the entry page; a path that only passes through assets/ is not one.
      {"GET", "/assets/missing-9z.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/assets/old/chunk-9z.css", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"HEAD", "/assets/missing-9z.js", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/assets/../settings", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/assetsmissing-9z.js", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", std::string("\0\0\1\0", 4), ""},
      {"GET", "/notes.md", 200, "text/plain; charset=utf-8", "# Notes\n", ""},
      {"GET", "/index.html", 301, "", "", "./"},
      // No folder is listed: the assets' folder is missing as a file of it
      // would be, any other folder is an address of the application.
      {"GET", "/assets", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/assets/?sort=name", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"HEAD", "/assets/", 404, "text/plain; charset=utf-8", "", ""},
      {"GET", "/assets/./", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/help/", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/help", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/help/guide.md", 200, "text/plain; charset=utf-8", "# Guide\n", ""},
      {"GET", "/../../etc/passwd", 200, "text/html; charset=utf-8", index, ""},
      {"GET", "/a/%2e%2e/%2e%2e/etc/passwd", 200, "text/html; charset=utf-8", index, ""},
      {"HEAD", "/favicon.ico", 200, "image/x-icon", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = Serve(c.method, c.target);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type);
    // A redirect's body is not compared; its row only fixes the status, the absent type and the
    // location.
    if (c.status != 301) {
      EXPECT_EQ(w.Body(), c.body);
    }
    // Checked for every row, so an empty location also proves that no redirect header was sent.
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
  }
}

// The build puts brotli and gzip copies beside the text files; the server
// sends the one the browser takes, keeps hashed assets for a year and has the
// page (and every other file) revalidated by its tag.
TEST(Static, EncodingsAndCaching) {
  // The copies hold made-up bytes, so the body alone shows which encoding was picked. "stray.gz"
  // has no "stray" beside it and must therefore be served as a file in its own right.
  const std::vector<BundleFile> bundle = {
      {"assets/app-1a2b.js", "console.log(1)"},
      {"assets/app-1a2b.js.br", "BR-BYTES"},
      {"assets/app-1a2b.js.gz", "GZ-BYTES"},
      {"assets/only-gz-9f.css", "body{}"},
      {"assets/only-gz-9f.css.gz", "GZ-CSS"},
      {"favicon.ico", std::string_view("\0\0\1\0", 4)},
      {"index.html", "<!doctype html><div id=\"app\"></div>"},
      {"index.html.br", "BR-INDEX"},
      {"index.html.gz", "GZ-INDEX"},
      {"stray.gz", "not a copy of anything"},
  };
  // Captures the bundle by reference, so it must stay inside this test. Headers are added rather
  // than set, unlike in Serve.
  auto serve = [&](const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers) {
    platform::Router router;
    EXPECT_TRUE(MountStatic(router, bundle));
    platform::Request r = platform::NewRequest(method, target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    platform::ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w;
  };
  const std::string immutable = "public, max-age=31536000, immutable";
  // No status field, since each row expects 200. An empty encoding means that no Content-Encoding
  // is sent.
  struct Case {
    std::string target, accept, type, encoding, body, cache;
  };
  // Brotli is tried before gzip, whatever the order in the header. "br;q=0, gzip;q=0.8" rules
  // brotli out and gets gzip; "*" admits both and gets brotli; "*, br;q=0.0" excludes brotli by
  // name and leaves gzip to the star.
  const std::vector<Case> cases = {
      {"/assets/app-1a2b.js", "", "text/javascript; charset=utf-8", "", "console.log(1)", immutable},
      {"/assets/app-1a2b.js", "gzip, deflate, br", "text/javascript; charset=utf-8", "br", "BR-BYTES", immutable},
      {"/assets/app-1a2b.js", "GZIP", "text/javascript; charset=utf-8", "gzip", "GZ-BYTES", immutable},
      {"/assets/app-1a2b.js", "br;q=0, gzip;q=0.8", "text/javascript; charset=utf-8", "gzip", "GZ-BYTES", immutable},
      {"/assets/app-1a2b.js", "*", "text/javascript; charset=utf-8", "br", "BR-BYTES", immutable},
      {"/assets/app-1a2b.js", "*, br;q=0.0", "text/javascript; charset=utf-8", "gzip", "GZ-BYTES", immutable},
      {"/assets/app-1a2b.js", "identity", "text/javascript; charset=utf-8", "", "console.log(1)", immutable},
      {"/assets/only-gz-9f.css", "br, gzip", "text/css; charset=utf-8", "gzip", "GZ-CSS", immutable},
      {"/", "br", "text/html; charset=utf-8", "br", "BR-INDEX", "no-cache"},
      {"/settings", "gzip", "text/html; charset=utf-8", "gzip", "GZ-INDEX", "no-cache"},
      {"/favicon.ico", "br, gzip", "image/x-icon", "", std::string("\0\0\1\0", 4), "no-cache"},
      {"/stray.gz", "gzip", "text/plain; charset=utf-8", "", "not a copy of anything", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " with " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty accept leaves the header out altogether instead of sending it blank.
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    auto w = serve("GET", c.target, headers);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type);
    EXPECT_EQ(w.SentHeader().Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.Body(), c.body);
    // The length is that of the bytes sent, not of the plain file: 8 for "BR-BYTES", 14 for the
    // script itself.
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), c.cache);
    ASSERT_FALSE(w.SentHeader().Get("ETag").empty());

    // The tag of what was sent is answered 304 without a body; another tag
    // (another encoding of it, or content of another build) gets the file.
    std::string tag = w.SentHeader().Get("ETag");
    // The list must be split at the comma and the "W/" removed before the second item equals the
    // tag, which already carries its quotes. The first item must not match.
    headers.emplace_back("If-None-Match", "\"other\", W/" + tag);
    auto again = serve("GET", c.target, headers);
    EXPECT_EQ(again.Code(), 304);
    EXPECT_EQ(again.Body(), "");
    EXPECT_EQ(again.SentHeader().Get("ETag"), tag);
    EXPECT_EQ(again.SentHeader().Get("Cache-Control"), c.cache);
    // The last entry is the If-None-Match just added; Accept-Encoding stays, so the same encoding
    // is chosen again.
    headers.back().second = "\"other\"";
    EXPECT_EQ(serve("GET", c.target, headers).Code(), 200);
  }

  // Each encoding has its own tag; files with copies say that the answer varies.
  auto br = serve("GET", "/assets/app-1a2b.js", {{"Accept-Encoding", "br"}});
  auto plain = serve("GET", "/assets/app-1a2b.js", {});
  EXPECT_NE(br.SentHeader().Get("ETag"), plain.SentHeader().Get("ETag"));
  // The plain answer needs Vary too, because a cache keeps it under the same address as the
  // compressed ones.
  EXPECT_EQ(plain.SentHeader().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(serve("GET", "/favicon.ico", {}).SentHeader().Get("Vary"), "");

  // A range is of the file's own bytes, never of a compressed copy.
  auto part = serve("GET", "/assets/app-1a2b.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(part.Code(), 206);
  EXPECT_EQ(part.Body(), "console");
  EXPECT_EQ(part.SentHeader().Get("Content-Encoding"), "");

  // HEAD: the headers of the compressed answer, no body.
  auto head = serve("HEAD", "/assets/app-1a2b.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.SentHeader().Get("Content-Encoding"), "gzip");
  // The size of "GZ-BYTES", which HEAD must report although it sends none of it.
  EXPECT_EQ(head.SentHeader().Get("Content-Length"), "8");
  EXPECT_EQ(head.Body(), "");
}

TEST(Static, Ranges) {
  // Both ends are inclusive: 0-6 is seven of the script's 14 bytes, held inside the parser as
  // start 0 and end 7.
  auto part = Serve("GET", "/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.Code(), 206);
  EXPECT_EQ(part.Body(), "console");
  EXPECT_EQ(part.SentHeader().Get("Content-Range"), "bytes 0-6/14");

  // With no first position the number counts from the end: 14 - 3 = 11, so bytes 11 to 13 are
  // sent.
  auto tail = Serve("GET", "/assets/app-1a2b.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.Body(), "(1)");

  // The start, 99, is not below the size, 14. The answer then names only the size, so the client
  // can ask again.
  auto beyond = Serve("GET", "/assets/app-1a2b.js", {{"Range", "bytes=99-"}});
  EXPECT_EQ(beyond.Code(), 416);
  EXPECT_EQ(beyond.SentHeader().Get("Content-Range"), "bytes */14");

  // Positions at and past the largest 64-bit number: a range to the end, or
  // nothing in range; never an empty body.
  struct Case {
    std::string range;
    int code;
    std::string content_range;
    std::string body;
  };
  // The first row's end is the largest 64-bit number, where adding one would wrap to zero; it is
  // compared with the size before anything is added. Larger numbers count as that maximum: as an
  // end they mean the last byte, as a suffix the whole file, and as a start nothing in range.
  for (const auto& c : std::vector<Case>{
           {"bytes=0-18446744073709551615", 206, "bytes 0-13/14", "console.log(1)"},
           {"bytes=8-18446744073709551616", 206, "bytes 8-13/14", "log(1)"},
           {"bytes=0-99999999999999999999999999", 206, "bytes 0-13/14", "console.log(1)"},
           {"bytes=-18446744073709551616", 206, "bytes 0-13/14", "console.log(1)"},
           {"bytes=18446744073709551616-", 416, "bytes */14", "invalid range: failed to overlap\n"},
       }) {
    SCOPED_TRACE(c.range);
    auto r = Serve("GET", "/assets/app-1a2b.js", {{"Range", c.range}});
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.SentHeader().Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.Body(), c.body);
  }
}

TEST(Static, NothingMountedWithoutIndex) {
  platform::Router router;
  // One asset is present, so it is the missing index.html that refuses the mount; the second call
  // covers a bundle with no files at all.
  std::vector<BundleFile> no_index = {{"assets/x.js", "x"}};
  EXPECT_FALSE(MountStatic(router, no_index));
  EXPECT_FALSE(MountStatic(router, {}));
}

TEST(Static, CleanPath) {
  // Empty and "." segments are dropped and ".." removes the "b" before it, leaving "a" and "c".
  EXPECT_EQ(CleanPath("//a/./b/../c/"), "/a/c");
  // With no segment left to remove, ".." does nothing, so the path cannot climb above the root.
  EXPECT_EQ(CleanPath("/../.."), "/");
  EXPECT_EQ(CleanPath(""), "/");
}

}  // namespace
}  // namespace zorv::webui
