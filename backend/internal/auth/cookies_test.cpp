/*
 * Checks the cookie functions through a built request and a response recorder, with no server. One
 * test runs a table of Cookie headers through the reader; the other compares the complete
 * Set-Cookie lines, in the order they were written.
 */
#include "internal/auth/cookies.hpp"

#include <gtest/gtest.h>

namespace zorv::auth {
namespace {

TEST(Cookies, ReadsTheFirstCookieOfAName) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{"zorv_session=abc"}, "abc"},
      {{"a=1; zorv_session=first; zorv_session=second"}, "first"},
      {{"a=1", "zorv_session=\"quoted\""}, "quoted"},
      {{"zorv_session_x=no; zorv_session="}, ""},
  };
  for (const auto& c : cases) {
    platform::Request r = platform::NewRequest("GET", "/api/auth/me");
    // Each string becomes a header of its own, so the case with two strings also covers the search
    // going on past the first header.
    for (const auto& h : c.headers) r.headers.Add("Cookie", h);
    // An empty value must come back as an empty string, distinct from nullopt for a cookie that is
    // absent.
    EXPECT_EQ(CookieValue(r, "zorv_session"), c.want) << ::testing::PrintToString(c.headers);
  }
}

TEST(Cookies, SetsAndClearsWithTheSameAttributes) {
  platform::ResponseRecorder w;
  SetCookie(w, "zorv_session", "tok", true, platform::Timestamp::FromUnixSeconds(1'136'214'245));
  // Secure is off here, so the attribute must be missing, and time zero pins the epoch date.
  SetCookie(w, "zorv_pending", "p", false, platform::Timestamp::FromUnixSeconds(0));
  ClearCookie(w, "zorv_session", true);
  EXPECT_EQ(w.Header().Values("Set-Cookie"),
            (std::vector<std::string>{
                "zorv_session=tok; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly; Secure; SameSite=Lax",
                "zorv_pending=p; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax",
                "zorv_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
}

}  // namespace
}  // namespace zorv::auth
