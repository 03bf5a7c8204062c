#pragma once
// Website icons of accounts, institutions, envelopes and stacks: turning a
// typed address into a URL, fetching a site's icon while refusing every
// address that is not public, recognising and shrinking images, checking
// uploads; serving a stored icon is in icon_http.hpp. Envelopes and stacks
// reach the pipeline through FetchIcon (of Service), PrepareUploadedIcon and
// WriteIcon.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/image/image.hpp"
#include "internal/platform/net/net.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::accounts {

inline const platform::ErrorCode ErrInvalidWebsite{"website must be an http or https address"};
inline const platform::ErrorCode ErrUnsupportedImage{"use a PNG, JPEG, GIF or SVG image"};
inline const platform::ErrorCode ErrNoFavicon{"this account has no icon"};
// An upload over iconUploadMaxBytes.
inline const platform::ErrorCode ErrIconTooLarge{"image is larger than 8 MB", "IconSizeError"};
// An upload whose dimensions are zero or too many pixels; the message names them.
inline const platform::ErrorCode ErrIconDimensions{"image dimensions are out of range", "IconSizeError"};
// A website that gave no usable icon. The message is "couldn't fetch an icon
// from that website: " and the cause's text; the cause rides as a FaviconError.
inline const platform::ErrorCode ErrFaviconFetch{"couldn't fetch an icon from that website", "FaviconError"};

// The payload of an ErrFaviconFetch error: the failure that ended the fetch.
struct FaviconError {
  platform::Error Cause;
};

// A stored icon as read back.
struct Favicon {
  std::string ContentType;
  std::string Data;
  platform::Timestamp FetchedAt;
};

// An icon ready to store: its content type and bytes.
struct Icon {
  std::string ContentType;
  std::string Data;
};

inline constexpr std::size_t faviconByteLimit = 2 * 1024 * 1024;  // the most read from any response
inline constexpr std::size_t faviconPageLimit = 512 * 1024;       // the part of a page searched for links
inline constexpr int faviconTimeoutSeconds = 10;                  // one request, redirects and body included
inline constexpr int faviconTotalSeconds = 20;                    // the whole fetch: page, links, /favicon.ico
inline constexpr int iconMaxDim = 128;                            // the longest side of a shrunk icon
inline constexpr std::size_t iconUploadMaxBytes = 8 * 1024 * 1024;
inline constexpr int64_t iconMaxPixels = 30'000'000;  // the most width × height decoded
// The most icon links of one page that are tried (the site's /favicon.ico comes on top).
inline constexpr std::size_t faviconMaxLinks = 8;

// ---------------------------------------------------------------------------
// Addresses and pages.

// The typed address as an absolute http(s) URL: blanks trimmed, "https://"
// put in front when no scheme is given, fragment dropped, empty path "/".
// Empty input gives empty text. Error(ErrInvalidWebsite) for anything that is
// not an http or https address with a host.
std::string normalizeWebsiteURL(std::string_view typed);

// False for every address outside the public unicast space: private, shared,
// loopback, link-local, multicast, reserved and documentation ranges, and the
// IPv6 forms that carry or reach IPv4 (mapped, compatible, NAT64, 6to4, Teredo).
bool isPublicAddress(const platform::IPAddress& a);

// One icon link of a page.
struct iconCandidate {
  std::string href;  // as written in the page
  int score = 0;
};
// The icon links of a page, best first (page order among equal scores).
std::vector<iconCandidate> findIconLinks(std::string_view page);

// ---------------------------------------------------------------------------
// Images.

// The content type of `bytes` by the WHATWG sniffing rules for images, markup
// and text ("application/octet-stream" when nothing matches).
std::string sniffContentType(std::string_view bytes);
// The image type of `bytes` ("image/png", "image/svg+xml", ...), or none.
std::optional<std::string> imageContentType(std::string_view bytes);
// Whether the first 1024 bytes, lower-cased, contain "<svg".
bool looksLikeSVG(std::string_view bytes);

// Icons are decoded and encoded by the shared raster codecs.
using Image = platform::image::Image;
namespace codecs = platform::image;
// The image shrunk to at most iconMaxDim a side by an alpha-weighted box
// filter; an image that already fits comes back unchanged.
Image fitIcon(const Image& src);
// The image as PNG bytes; Error "encode icon: ..." on failure.
std::string encodeIcon(const Image& img);

// A fetched raster (PNG, GIF, JPEG) larger than iconMaxDim is shrunk and
// re-encoded as PNG; anything else is kept as fetched, and so is a raster
// whose decode did not get its turn at the decode gate, taken as one of
// `household`'s decodes.
Icon normalizeFetchedIcon(Icon icon, const platform::Context& ctx = platform::Context::Background(),
                          std::string_view household = {});

// Checks an uploaded image: SVG is kept as it is, PNG, JPEG and GIF are
// fitted and re-encoded as PNG. Refusals: ErrUnsupportedImage,
// ErrIconTooLarge, ErrIconDimensions. The decode waits its turn at the
// process's decode gate as one of `household`'s decodes for as long as
// `ctx` lasts (at most platform::image::kDecodeWait); it is refused as busy
// (platform::ErrTryLater: 503 with Retry-After) when its turn does not come
// in time or when the household already has its most decodes waiting.
Icon PrepareUploadedIcon(std::string_view bytes, const platform::Context& ctx = platform::Context::Background(),
                         std::string_view household = {});

// ---------------------------------------------------------------------------
// Fetching.

// The HTTP client of icon fetches. Every connection goes to an address that
// passed the guard at the moment of connecting, so a name that resolves to a
// public address once and a private one later cannot slip through; no proxy
// is ever used. Safe for concurrent use.
class FaviconFetcher {
 public:
  // Decides, at connect time, whether an address may be reached.
  using AddressCheck = std::function<bool(const platform::IPAddress&)>;
  // `total` bounds one Fetch, every request it makes included.
  explicit FaviconFetcher(AddressCheck admit,
                          std::chrono::milliseconds total = std::chrono::seconds(faviconTotalSeconds));
  ~FaviconFetcher();
  FaviconFetcher(const FaviconFetcher&) = delete;
  FaviconFetcher& operator=(const FaviconFetcher&) = delete;

  // The icon of the site at `url` (absolute): its page's icon links in rank
  // order, then /favicon.ico. Fails with the last candidate's failure; once
  // the fetch's total time is spent, the candidates left fail at once.
  Icon Fetch(const platform::Context& ctx, std::string_view url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fetcher that reaches public addresses only.
std::shared_ptr<FaviconFetcher> NewFaviconFetcher();
// Tests only: a fetcher whose guard also admits what `alsoAdmit` accepts (the
// test's own web site on loopback). Nothing else relaxes the guard.
std::shared_ptr<FaviconFetcher> NewFaviconFetcherForTests(
    FaviconFetcher::AddressCheck alsoAdmit, std::chrono::milliseconds total = std::chrono::seconds(faviconTotalSeconds));
// The process-wide fetcher, made on first use.
FaviconFetcher& defaultFaviconFetcher();

// Normalises the typed address (ErrInvalidWebsite), fetches with `fetcher`
// (a failure becomes ErrFaviconFetch carrying a FaviconError) and normalises
// the icon, decoding it as one of `household`'s decodes.
Icon fetchIcon(const platform::Context& ctx, FaviconFetcher& fetcher, std::string_view typed,
               std::string_view household = {});

}  // namespace zorv::accounts
