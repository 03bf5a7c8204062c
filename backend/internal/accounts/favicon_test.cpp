// The icon pipeline without storage: addresses, the address guard, link
// ranking, content recognition, fitting, uploads and serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/accounts/icon_http.hpp"
#include "internal/accounts/icon_site_testing.hpp"
#include "internal/platform/image/image.hpp"

namespace zorv::accounts {
namespace {

using testing::PNG;
using testing::PNGHeaderOnly;

TEST(NormalizeWebsiteURLTest, TurnsTypedAddressesIntoHTTPURLs) {
  // Without a scheme https is assumed, also when a port follows the name: "localhost:8080" must
  // not be read as a scheme called localhost. The scheme is lowered but the case of the host is
  // kept, and the fragment is dropped. Blank input gives an empty string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "https://example.com/"},
      {"  example.com/about?x=1#top  ", "https://example.com/about?x=1"},
      {"HTTP://Example.com", "http://Example.com/"},
      {"example.com:8443/shop", "https://example.com:8443/shop"},
      {"localhost:8080", "https://localhost:8080/"},
      {"https://[2001:db8::1]:444", "https://[2001:db8::1]:444/"},
      {"   ", ""},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalizeWebsiteURL(typed), want) << typed;
}

TEST(NormalizeWebsiteURLTest, RefusesWhatIsNotAnHTTPAddress) {
  // Other schemes are refused with or without slashes, as are http addresses that have no host or
  // a space in it.
  for (const char* typed :
       {"mailto:me@example.com", "ftp://example.com/", "javascript:alert(1)", "https://", "http:///path",
        "file:///etc/passwd", "data:image/png;base64,AAAA", "https://exa mple.com"}) {
    EXPECT_THAT([&] { normalizeWebsiteURL(typed); }, dbtest::ThrowsCode(ErrInvalidWebsite)) << typed;
  }
  FaviconFetcher never([](const platform::IPAddress&) { return false; });
  // normalizeWebsiteURL accepts blank input, so fetchIcon has to refuse it itself. The guard above
  // allows no address, so nothing could be fetched anyway.
  EXPECT_THAT([&] { fetchIcon(platform::Context::Background(), never, " "); }, dbtest::ThrowsCode(ErrInvalidWebsite));
}

TEST(IsPublicAddressTest, RefusesEveryNonPublicRange) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"127.200.0.1", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"169.254.169.254", false},  // cloud metadata
      {"100.64.0.1", false},       // shared address space
      {"100.127.255.254", false},
      {"100.128.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.10", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},  // IPv4-mapped loopback
      {"::ffff:10.0.0.1", false},   // IPv4-mapped private
      {"::ffff:93.184.216.34", true},
      {"::127.0.0.1", false},     // IPv4-compatible
      {"64:ff9b::a00:1", false},  // NAT64
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::1", false},       // 6to4
      {"2001:0:4136:e378::1", false},  // Teredo
      {"2001:db8::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
  };
  for (const auto& [text, want] : cases) {
    auto a = platform::IPAddress::Parse(text);
    // Stops the test before the empty result is dereferenced. The entry with a zone, fe80::1%eth0,
    // has to parse as well.
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(isPublicAddress(*a), want) << text;
  }
}

TEST(FindIconLinksTest, RanksAppleTouchThenSVGThenBySize) {
  // The markup varies on purpose: capitals, single quotes, no quotes and a tag split over two
  // lines. The SVG icons are known one by type and the other by the ending of its address, in
  // capitals. The 20-digit size is too large for a 64-bit integer.
  const std::string page = R"(<html><head>
    <link rel="icon" sizes="16x16" href="/16.png">
    <LINK REL="Icon" SIZES="192x192" HREF="/192.png">
    <link rel="icon" type="image/svg+xml" href="/vector">
    <link rel="mask-icon" href="/mask.svg">
    <link rel='apple-touch-icon' href='/apple.png'>
    <link rel="stylesheet" href="/style.css">
    <link rel="icon" href="">
    <link
      rel=icon sizes=any href=/any.ico>
    <link rel="shortcut icon" href="/logo.SVG">
    <link rel="icon" sizes="99999999999999999999x1" href="/huge.png">
    <link rel="icon" sizes="512x512" href="/512.png">
  </head></html>)";
  std::vector<std::pair<std::string, int>> got;
  for (const auto& c : findIconLinks(page)) got.emplace_back(c.href, c.score);
  // Equal scores keep the order of the page: /vector before /logo.SVG, /any.ico before /huge.png.
  // The unusable size scores 10, the same as "any". The mask icon, the style sheet and the empty
  // href are missing because they are not candidates.
  const std::vector<std::pair<std::string, int>> want = {
      {"/apple.png", 30}, {"/vector", 28}, {"/logo.SVG", 28}, {"/512.png", 26},
      {"/192.png", 22},   {"/16.png", 11}, {"/any.ico", 10},  {"/huge.png", 10},
  };
  EXPECT_EQ(got, want);
}

TEST(FindIconLinksTest, ReadsAttributesLiterallyAndKeepsTheLastOfARepeatedName) {
  auto links = findIconLinks(R"(<link href="/first.png" rel="icon" href=" /second.png?a=1&amp;b=2 ">)");
  ASSERT_EQ(links.size(), 1u);
  // The second href wins and loses its outer spaces, while "&amp;" stays as written and is not
  // decoded.
  EXPECT_EQ(links[0].href, "/second.png?a=1&amp;b=2");
  // The tag name has to match as a whole; "linked" merely begins like it.
  EXPECT_TRUE(findIconLinks("<linked rel=icon href=/x.png>").empty());
}

TEST(ImageContentTypeTest, RecognisesImagesBySniffing) {
  const std::string png = PNG(2, 2);
  // Data with zero bytes that matter is built with an explicit length, since a C string would end
  // at the first one. The PDF row contains "<svg" but is not text, so the SVG search is not made.
  // The HTML row is text without that tag.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {png, "image/png"},
      {std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), "image/jpeg"},
      {"GIF89a\x01\x00\x01\x00", "image/gif"},
      {std::string("\x00\x00\x01\x00\x01\x00\x10\x10", 8), "image/x-icon"},
      {std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"BM\x3a\x00\x00\x00", "image/bmp"},
      {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"  <svg viewBox=\"0 0 1 1\"></svg>", "image/svg+xml"},
      {"<!DOCTYPE html><html><body>no icon</body></html>", std::nullopt},
      {"just words", std::nullopt},
      {std::string("\x00\x01\x02\x03garbage", 11), std::nullopt},
      {"%PDF-1.7 <svg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(imageContentType(bytes), want) << bytes;
  // The tag is followed directly by ">", the shortest form that counts as HTML.
  EXPECT_EQ(sniffContentType("<!DOCTYPE HTML>"), "text/html; charset=utf-8");
}

TEST(FitIconTest, ShrinksToTheLongestSideWithAlphaWeightedAverages) {
  // Both sides shrink by four: 128 * 256 / 512 = 64.
  Image wide = *codecs::decodeRaster(PNG(512, 256));
  Image fitted = fitIcon(wide);
  EXPECT_EQ(fitted.width, 128);
  EXPECT_EQ(fitted.height, 64);
  // The width comes to 128 * 10 / 1000 = 1.28, which rounds to 1.
  Image tall = fitIcon(*codecs::decodeRaster(PNG(10, 1000)));
  EXPECT_EQ(tall.width, 1);
  EXPECT_EQ(tall.height, 128);

  // Left half fully transparent, right half: red at alpha 255 beside blue at
  // alpha 0, so each 2×2 block of the right half averages to pure red at alpha 128.
  Image img;
  img.width = 256;
  img.height = 2;
  // At 256x2 the result is 128x1, so each output pixel stands for a block of two by two.
  img.rgba.resize(256 * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 256; ++x) {
      uint8_t* p = img.rgba.data() + (y * 256 + x) * 4;
      if (x < 128) {
        // The colour is set although the pixels are invisible, so the check for 0, 0, 0, 0 shows
        // that it is dropped and not averaged.
        p[0] = 50, p[1] = 60, p[2] = 70, p[3] = 0;
      } else if (x % 2 == 0) {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
      } else {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 0;
      }
    }
  }
  Image out = fitIcon(img);
  ASSERT_EQ(out.width, 128);
  ASSERT_EQ(out.height, 1);
  const uint8_t* left = out.rgba.data();
  EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{0, 0, 0, 0}));
  // Output pixel 100 covers columns 200 and 201: opaque red in two rows and clear blue in two. Red
  // is 2 * 255 * 255 / 510 = 255, blue adds nothing, and alpha is 510 / 4 = 127.5, rounded up to
  // 128. A plain average would have given a dull purple.
  const uint8_t* right = out.rgba.data() + 100 * 4;
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{255, 0, 0, 128}));

  // One side is exactly at the limit, which still counts as fitting.
  Image small = *codecs::decodeRaster(PNG(128, 20));
  EXPECT_EQ(fitIcon(small).rgba, small.rgba);
}

TEST(NormalizeFetchedIconTest, ShrinksOnlyLargeRasters) {
  const std::string small = PNG(64, 64);
  // Comparing the bytes, not just the size, shows that a small icon is not encoded again.
  EXPECT_EQ(normalizeFetchedIcon({"image/png", small}).Data, small);

  Icon big = normalizeFetchedIcon({"image/png", PNG(512, 256)});
  EXPECT_EQ(big.ContentType, "image/png");
  auto dim = codecs::rasterDimensions(big.Data);
  ASSERT_TRUE(dim);
  EXPECT_EQ(dim->width, 128);
  EXPECT_EQ(dim->height, 64);

  const std::string ico("\x00\x00\x01\x00\x01\x00\x10\x10", 8);
  // An icon type that is not PNG, GIF or JPEG passes through before its dimensions are looked at.
  EXPECT_EQ(normalizeFetchedIcon({"image/x-icon", ico}).Data, ico);
  // Too many pixels to decode, or dimensions without pixels: kept as fetched.
  const std::string huge = PNGHeaderOnly(6000, 6000);
  EXPECT_EQ(normalizeFetchedIcon({"image/png", huge}).Data, huge);
  // 300x300 is few enough pixels to decode and large enough to need shrinking, so this one gets as
  // far as the decoder.
  const std::string broken = PNGHeaderOnly(300, 300);
  EXPECT_EQ(normalizeFetchedIcon({"image/png", broken}).Data, broken);
}

TEST(PrepareUploadedIconTest, ReencodesRastersAndKeepsSVG) {
  const std::string small = PNG(16, 16);
  // The bytes are not compared with the upload, because even a small raster is encoded again.
  Icon png = PrepareUploadedIcon(small);
  EXPECT_EQ(png.ContentType, "image/png");
  auto dim = codecs::rasterDimensions(png.Data);
  ASSERT_TRUE(dim);
  EXPECT_EQ(dim->width, 16);

  Icon wide = PrepareUploadedIcon(PNG(512, 256));
  dim = codecs::rasterDimensions(wide.Data);
  ASSERT_TRUE(dim);
  EXPECT_EQ(dim->width, 128);
  EXPECT_EQ(dim->height, 64);

  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  Icon vector = PrepareUploadedIcon(svg);
  EXPECT_EQ(vector.ContentType, "image/svg+xml");
  // The script is still there: uploads do not alter an SVG, and the restrictions come when it is
  // served.
  EXPECT_EQ(vector.Data, svg);
}

TEST(PrepareUploadedIconTest, RefusesWhatItCannotUse) {
  struct Case {
    std::string bytes;
    // Points at the shared code object, which the check below hands to Is().
    const platform::ErrorCode* code;
    std::string message;
  };
  // WebP and BMP are recognised when fetched but are refused as uploads. The 300x300 header has
  // readable dimensions and fails at decoding; 6000x6000 is stopped before that. The zero width
  // gives the unsupported error, not the dimension one, so no dimensions are read from it. The
  // last row is one byte over the size limit, which is checked before the content.
  const Case cases[] = {
      {"", &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {"plain text, not a picture", &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {"BM\x3a\x00\x00\x00\x00\x00\x00\x00", &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {PNGHeaderOnly(300, 300), &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {PNGHeaderOnly(6000, 6000), &ErrIconDimensions, "image dimensions 6000x6000 are out of range"},
      {PNGHeaderOnly(0, 10), &ErrUnsupportedImage, "use a PNG, JPEG, GIF or SVG image"},
      {std::string(iconUploadMaxBytes + 1, 'a'), &ErrIconTooLarge, "image is larger than 8 MB"},
  };
  for (const auto& c : cases) {
    try {
      PrepareUploadedIcon(c.bytes);
      // Reached only when nothing was thrown; the message tells which row was accepted.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(*c.code)) << e.Message();
      EXPECT_EQ(e.OwnMessage(), c.message);
    }
  }
}

TEST(WriteIconTest, AnswersWithTheEntityTagAndNeverLetsContentRun) {
  // The tag below is this time in microseconds multiplied by 1000.
  const Favicon icon{"image/svg+xml", "<svg/>", platform::Timestamp{1'700'000'000'123'456}};
  const std::string tag = "\"1700000000123456000\"";

  platform::ResponseRecorder first;
  WriteIcon(first, platform::NewRequest("GET", "/x"), icon);
  EXPECT_EQ(first.Code(), 200);
  EXPECT_EQ(first.Body(), "<svg/>");
  const auto& h = first.SentHeader();
  EXPECT_EQ(h.Get("ETag"), tag);
  EXPECT_EQ(h.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(h.Get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(h.Get("Content-Security-Policy"), ::testing::HasSubstr("sandbox"));
  EXPECT_THAT(h.Get("Content-Security-Policy"), ::testing::HasSubstr("default-src 'none'"));

  // Only the exact tag saves the body. The weak form, a different tag and a list that contains the
  // right one all get the full answer.
  for (const auto& [inm, status] : std::vector<std::pair<std::string, int>>{
           {tag, 304}, {"W/" + tag, 200}, {"\"1\"", 200}, {tag + ", \"2\"", 200}}) {
    auto req = platform::NewRequest("GET", "/x");
    req.headers.Set("If-None-Match", inm);
    platform::ResponseRecorder rec;
    WriteIcon(rec, req, icon);
    EXPECT_EQ(rec.Code(), status) << inm;
    if (status == 304) EXPECT_EQ(rec.Body(), "");
  }

  platform::ResponseRecorder markup;
  // Markup stored as an icon keeps its bytes but is sent with a type that browsers do not render
  // as a page.
  WriteIcon(markup, platform::NewRequest("GET", "/x"), Favicon{"text/html", "<script>", {}});
  EXPECT_EQ(markup.SentHeader().Get("Content-Type"), "application/octet-stream");
}

TEST(DecodeIconUploadTest, TakesStandardBase64Only) {
  platform::ResponseRecorder ok;
  EXPECT_EQ(decodeIconUpload(ok, "aGk="), "hi");
  // In turn: nothing at all, characters outside the alphabet, missing padding, and "-", which
  // belongs to the URL form of base64.
  for (const char* text : {"", "not base64!", "aGk", "aGk-"}) {
    platform::ResponseRecorder rec;
    EXPECT_FALSE(decodeIconUpload(rec, text)) << text;
    // The function answers the request itself on failure, so both the status and the text are
    // checked on the recorder.
    EXPECT_EQ(rec.Code(), 400);
    EXPECT_THAT(rec.Body(), ::testing::HasSubstr("imageBase64 must be a base64-encoded image"));
  }
}

}  // namespace
}  // namespace zorv::accounts
