#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internal/platform/http/middleware.hpp"

namespace zorv::platform {
namespace {

// The bytes a gzip stream holds so far: the whole of it, or what a flush
// has let out of it (`whole` false: the stream need not have ended).
std::string Gunzip(std::string_view gz, bool whole = true) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, whole ? Z_STREAM_END : Z_BUF_ERROR);
  return out;
}

// A JSON list of `n` rows, about 50 bytes each.
std::string Rows(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"payee":"Corner Grocery","amountCents":-)") + std::to_string(1000 + i) + "}";
  return out + "]\n";
}

struct Answered {
  ResponseRecorder w;
  std::string body;  // as the client reads it
};

Answered Serve(const Handler& h, std::string accept, std::string method = "GET") {
  Answered a;
  Request r = NewRequest(method, "/api/x");
  if (!accept.empty()) r.headers.Add("Accept-Encoding", accept);
  CompressJSON(h)(a.w, r);
  a.body = a.w.SentHeader().Get("Content-Encoding") == "gzip" ? Gunzip(a.w.Body()) : a.w.Body();
  return a;
}

Handler Answer(int status, std::string type, std::string body, std::vector<Headers::Field> extra = {}) {
  return [=](ResponseWriter& w, Request&) {
    if (!type.empty()) w.Header().Set("Content-Type", type);
    for (const auto& [k, v] : extra) w.Header().Set(k, v);
    w.WriteHeader(status);
    w.Write(body);
  };
}

TEST(CompressJSONTest, JSONPastAKilobyteGoesGzipToAClientThatTakesIt) {
  const std::string large = Rows(200), small = Rows(10);
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    std::string what, accept, method;
    Handler h;
    std::string coding, vary, body;
  };
  const std::vector<Case> cases = {
      {"large JSON", "gzip, deflate, br", "GET", Answer(200, json, large), "gzip", "Accept-Encoding", large},
      {"an error's JSON", "gzip", "GET", Answer(400, json, large), "gzip", "Accept-Encoding", large},
      {"a +json type", "*", "GET", Answer(200, "application/problem+json", large), "gzip", "Accept-Encoding", large},
      {"gzip not taken", "br", "GET", Answer(200, json, large), "", "Accept-Encoding", large},
      {"gzip refused", "gzip;q=0", "GET", Answer(200, json, large), "", "Accept-Encoding", large},
      {"nothing asked", "", "GET", Answer(200, json, large), "", "Accept-Encoding", large},
      {"another Vary kept", "gzip", "GET", Answer(200, json, large, {{"Vary", "Cookie"}}), "gzip",
       "Cookie, Accept-Encoding", large},
      {"small JSON", "gzip", "GET", Answer(200, json, small), "", "", small},
      {"not JSON", "gzip", "GET", Answer(200, "text/csv", large), "", "", large},
      {"a coding of its own", "gzip", "GET", Answer(200, json, large, {{"Content-Encoding", "br"}}), "br", "", large},
      {"a tag of its own", "gzip", "GET", Answer(200, json, large, {{"ETag", "\"v1\""}}), "", "", large},
      {"HEAD", "gzip", "HEAD", Answer(200, json, large), "", "", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Serve(c.h, c.accept, c.method);
    EXPECT_EQ(a.w.SentHeader().Get("Content-Encoding"), c.coding);
    EXPECT_EQ(a.w.SentHeader().Get("Vary"), c.vary);
    EXPECT_EQ(a.body, c.body);
    if (c.coding == "gzip") EXPECT_LT(a.w.Body().size(), large.size() / 4);
  }
}

// The answer's length was the plain body's: it goes, and the writer below
// gives the compressed one.
TEST(CompressJSONTest, ALengthOfThePlainBodyGoes) {
  const std::string large = Rows(100);
  auto a = Serve(Answer(200, "application/json", large, {{"Content-Length", std::to_string(large.size())}}), "gzip");
  EXPECT_EQ(a.w.SentHeader().Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(a.w.SentHeader().Has("Content-Length"));
  EXPECT_EQ(a.body, large);
}

// An answer held whole (the book's export) goes as its handler writes it.
TEST(CompressJSONTest, AnAnswerHeldWholeGoesAsItIs) {
  const std::string large = Rows(100);
  Handler h = [&](ResponseWriter& w, Request&) {
    w.HoldWhole();
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write(large);
  };
  auto a = Serve(h, "gzip");
  EXPECT_EQ(a.w.SentHeader().Get("Content-Encoding"), "");
  EXPECT_EQ(a.w.Body(), large);
}

// A streamed answer is compressed as it goes: each flush hands on what was
// written before it, readable at once, before the handler is done.
TEST(CompressJSONTest, AStreamedAnswerReachesItsClientAtEachFlush) {
  std::vector<std::string> seen;
  ResponseRecorder* out = nullptr;
  Handler h = [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("[");
    w.Flush();  // before a kilobyte: a flushed answer is a streamed one
    seen.push_back(Gunzip(out->Body(), false));
    for (int i = 0; i < 3; ++i) {
      w.Write(Rows(50));
      w.Flush();
      seen.push_back(Gunzip(out->Body(), false));
    }
    w.Write("]");
  };
  ResponseRecorder w;
  out = &w;
  Request r = NewRequest("GET", "/api/x");
  r.headers.Add("Accept-Encoding", "gzip");
  CompressJSON(h)(w, r);
  const std::string whole = "[" + Rows(50) + Rows(50) + Rows(50) + "]";
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "[");
  EXPECT_EQ(seen[3], whole.substr(0, whole.size() - 1));
  EXPECT_EQ(Gunzip(w.Body()), whole);
  EXPECT_EQ(w.Flushes(), 4);
}

// A failure answered in the answer's stead while nothing of it went out
// starts over: what was held goes, and the failure is decided on its own.
TEST(CompressJSONTest, ADiscardedAnswerStartsOver) {
  const std::string failure = "{\"error\":\"" + std::string(2000, 'x') + "\"}\n";
  Handler h = [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/csv");
    w.WriteHeader(200);
    w.Write("a,b\n");
    ASSERT_TRUE(w.Discard());
    EXPECT_EQ(w.BytesWritten(), 0u);
    EXPECT_EQ(w.Status(), 0);
    WriteError(w, 500, std::string(2000, 'x'));
  };
  auto a = Serve(h, "gzip");
  EXPECT_EQ(a.w.Code(), 500);
  EXPECT_EQ(a.w.SentHeader().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(a.body, failure);
}

}  // namespace
}  // namespace zorv::platform
