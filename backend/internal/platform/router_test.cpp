#include "internal/platform/router.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

TEST(RouterTest, LiteralSegmentWinsOverParameter) {
  Router r;
  r.Get("/jobs/{id}", [](ResponseWriter& w, Request& req) { w.Write("param " + req.URLParam("id")); });
  r.Get("/jobs/new", [](ResponseWriter& w, Request&) { w.Write("literal"); });
  ResponseRecorder a, b;
  auto ra = NewRequest("GET", "/jobs/new");
  auto rb = NewRequest("GET", "/jobs/7");
  r.ServeHTTP(a, ra);
  r.ServeHTTP(b, rb);
  EXPECT_EQ(a.Body(), "literal");
  EXPECT_EQ(b.Body(), "param 7");
}

}  // namespace
}  // namespace zorv::platform
