/*
 * Checks the HTTP middleware one piece at a time: each test wraps a small handler, sends it a
 * hand-built request and reads the answer from a ResponseRecorder. The tests cover request ids,
 * the client's address behind proxies, faults and clients that leave, the request log, security
 * headers, body limits and the refusal of cross-site or undeclared writes. Tests on the
 * MiddlewareTest fixture also read the captured log, which gathers over a whole test. Fields that
 * one middleware sets for another, such as peer_trusted and request_id, are often filled in by
 * hand, so one piece can be tried without the rest of the chain.
 */
#include "internal/platform/http/middleware.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "internal/platform/http/router.hpp"
#include "internal/platform/log/captured_log_testing.hpp"

namespace zorv::platform {
namespace {

using MiddlewareTest = testing::CapturedLog;

// The largest unit that divides the count without a rest is used, so nothing is rounded: 1572864
// is one and a half MB and comes out as 1536 KB, while 1000 is no multiple of 1024 and stays in
// bytes. Zero divides by every unit and still reads "0 bytes".
TEST(FormatBytesTest, LargestExactUnit) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {1048576, "1 MB"},     {1572864, "1536 KB"}, {1000, "1000 bytes"}, {0, "0 bytes"},
      {104857600, "100 MB"}, {1073741824, "1 GB"}, {26214400, "25 MB"},  {1024, "1 KB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

// A sent id is kept up to 64 characters. A longer one, a missing header and an empty header each
// get a number from this process instead. The id stays on the request and is not echoed in the
// answer's headers.
TEST(RequestIDTest, TakesShortHeadersAndNumbersTheRest) {
  std::vector<std::string> seen;
  Handler h = RequestID([&](ResponseWriter&, Request& r) { seen.push_back(r.request_id); });
  for (std::string given : {std::string(64, 'a'), std::string(65, 'b'), std::string(), std::string("given")}) {
    Request r = NewRequest("GET", "/");
    if (!given.empty()) r.headers.Add("X-Request-Id", given);
    ResponseRecorder w;
    h(w, r);
    EXPECT_FALSE(w.SentHeader().Has("X-Request-Id"));
  }
  Request r = NewRequest("GET", "/");
  // The loop above leaves the header out when the id is empty; here it is present with no value,
  // which must count as not given.
  r.headers.Add("X-Request-Id", "");
  ResponseRecorder w;
  h(w, r);
  // By index: 0 the 64 characters, 1 the 65, 2 no header, 3 "given", 4 the empty header. Only 1, 2
  // and 4 were numbered.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], std::string(64, 'a'));
  EXPECT_EQ(seen[3], "given");
  const std::string& prefix = RequestIDPrefix();
  EXPECT_EQ(prefix.size(), 8u);
  // An own id is the 8-character prefix, "-r" and a decimal number, so the digits start at offset
  // 10. The comparisons below need the numbers to grow in the order of the requests.
  auto number = [&](const std::string& id) {
    EXPECT_TRUE(id.starts_with(prefix + "-r")) << id;
    return std::stoll(id.substr(prefix.size() + 2));
  };
  EXPECT_LT(number(seen[1]), number(seen[2]));
  EXPECT_LT(number(seen[2]), number(seen[4]));
}

// The log writes the ids this process made and matched route patterns as they
// are, and scrubs what came from outside.
TEST_F(MiddlewareTest, LogAttributesOfOwnIdsAndRoutes) {
  // Enough ids for the counter to pass through numbers of several lengths, since the recognition
  // of an own id must not depend on how many digits it has.
  std::vector<std::string> ids;
  Handler h = RequestID([&](ResponseWriter&, Request& r) { ids.push_back(r.request_id); });
  for (int i = 0; i < 2000; ++i) {
    Request r = NewRequest("GET", "/");
    ResponseRecorder w;
    h(w, r);
  }
  for (const std::string& id : ids) {
    Request r = NewRequest("GET", "/");
    r.request_id = id;
    const Attr a = RequestIDLogAttr(r);
    // AsOwnText is non-null just for text the log writes unscrubbed; a value of kind String takes
    // the scrubbed way.
    ASSERT_NE(a.value.AsOwnText(), nullptr) << id;
    EXPECT_EQ(a.value.AsOwnText()->text, id);
  }
  // Near misses of an own id: no digits after "-r", a letter after the digits, a character before
  // the prefix, and a valid id with more text behind it. The whole string has to match, or a
  // client could put an email address in the log behind a valid start.
  const std::string& prefix = RequestIDPrefix();
  for (const std::string& sent :
       {std::string("given"), prefix + "-r", prefix + "-r12x", "x" + prefix + "-r1", prefix + "-r1 ann@example.org"}) {
    Request r = NewRequest("GET", "/");
    r.request_id = sent;
    const Attr a = RequestIDLogAttr(r);
    EXPECT_EQ(a.value.AsOwnText(), nullptr) << sent;
    EXPECT_EQ(a.value.kind(), LogValue::Kind::String) << sent;
  }

  // The logged route is the pattern and not the path, so the account's id in the path stays out of
  // the record.
  Request matched = NewRequest("GET", "/api/accounts/3f2a9c10-1234-4abc-8def-0123456789ab");
  matched.route_pattern = "/api/accounts/{id}";
  ASSERT_NE(RouteLogAttr(matched).value.AsOwnText(), nullptr);
  EXPECT_EQ(RouteLogAttr(matched).value.AsOwnText()->text, "/api/accounts/{id}");
  // Without a pattern the value comes from the path, which the client chose, so it must not count
  // as own text.
  const Request unmatched = NewRequest("GET", "/nowhere/ann@example.org");
  EXPECT_EQ(RouteLogAttr(unmatched).value.kind(), LogValue::Kind::String);
}

TEST_F(MiddlewareTest, ClientIPResolution) {
  auto trusted = TrustedProxies::Parse({"10.0.0.0/8", "::1/128", "127.0.0.0/8"});
  Handler h = ClientIP(trusted)([](ResponseWriter& w, Request& r) {
    // One string shows all three results: client_ip, remote_addr, which is rewritten to the same
    // address, and peer_trusted, which speaks of the peer that connected and not of the client
    // found.
    w.Write(r.client_ip + "|" + r.remote_addr + "|" + (r.peer_trusted ? "trusted" : "untrusted"));
  });
  struct Case {
    std::string remote;
    std::vector<std::string> xff;
    std::string want;
  };
  // When every forwarded address is trusted, or there is none, the peer itself stays as the
  // client. Results lose their port and surrounding spaces, an IPv4 address in IPv6 form becomes
  // plain IPv4, and IPv6 is written in its short lower-case form. A peer that is no IP address,
  // such as a socket path, is kept as it is and is untrusted.
  const Case cases[] = {
      {"10.0.0.5:1234", {"203.0.113.7, 10.0.0.9"}, "203.0.113.7|203.0.113.7|trusted"},
      {"10.0.0.5:1234", {"203.0.113.7", "198.51.100.2, 10.0.0.9"}, "198.51.100.2|198.51.100.2|trusted"},
      // A piece that is not an address stops the walk: the peer stays.
      {"10.0.0.5:1234", {"bogus, 10.0.0.9"}, "10.0.0.5|10.0.0.5|trusted"},
      {"10.0.0.5:1234", {"203.0.113.7, nonsense"}, "10.0.0.5|10.0.0.5|trusted"},
      {"10.0.0.5:1234", {"10.0.0.7, 10.0.0.9"}, "10.0.0.5|10.0.0.5|trusted"},
      {"10.0.0.5:1234", {"::ffff:203.0.113.9"}, "203.0.113.9|203.0.113.9|trusted"},
      {"[::1]:80", {"2001:DB8::0:1"}, "2001:db8::1|2001:db8::1|trusted"},
      {"[::ffff:10.0.0.5]:1", {"203.0.113.7"}, "203.0.113.7|203.0.113.7|trusted"},
      {"10.0.0.5:1234", {}, "10.0.0.5|10.0.0.5|trusted"},
      {"198.51.100.1:999", {"203.0.113.7"}, "198.51.100.1|198.51.100.1|untrusted"},
      {"@/tmp/socket", {"203.0.113.7"}, "@/tmp/socket|@/tmp/socket|untrusted"},
      {" 192.0.2.4 ", {}, "192.0.2.4|192.0.2.4|untrusted"},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("GET", "/");
    r.remote_addr = c.remote;
    // Each entry becomes a header line of its own, since proxies may add a line instead of
    // extending the last one; the lines count as one list in their order.
    for (const auto& line : c.xff) r.headers.Add("X-Forwarded-For", line);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Body(), c.want) << c.remote;
  }
}

TEST_F(MiddlewareTest, UntrustedForwardedForIsWarnedOncePerPeer) {
  // Desktop mode: nothing is trusted.
  Handler h = ClientIP(TrustedProxies())([](ResponseWriter& w, Request& r) { w.Write(r.client_ip); });
  for (std::string peer : {"192.0.2.1:1", "192.0.2.1:2", "192.0.2.2:1", "192.0.2.1:3"}) {
    Request r = NewRequest("GET", "/");
    r.remote_addr = peer;
    r.headers.Add("X-Forwarded-For", "203.0.113.7");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Body(), peer.substr(0, peer.find(':')));
  }
  // The newline directly after the message means the record carries no attribute, so the peer's
  // address is not in it.
  EXPECT_EQ(Count("level=WARN msg=\"ignoring X-Forwarded-For from an address not in TRUSTED_PROXIES\"\n"), 2) << Log();
}

TEST(TrustedProxiesTest, Contains) {
  auto t = TrustedProxies::Parse({"10.0.0.0/8", "fc00::/7"});
  EXPECT_TRUE(t.Contains("10.1.2.3"));
  EXPECT_TRUE(t.Contains("::ffff:10.1.2.3"));
  EXPECT_TRUE(t.Contains("fd00::1"));
  EXPECT_FALSE(t.Contains("fd00::1%eth0"));
  EXPECT_FALSE(t.Contains("11.0.0.1"));
  EXPECT_FALSE(t.Contains("::a00:1"));  // IPv6 never matches an IPv4 prefix
  EXPECT_FALSE(t.Contains("not-an-ip"));
  // An IPv4 prefix has at most 32 bits. A bad entry throws and is not skipped, so a mistyped list
  // cannot quietly trust less or more than was written.
  EXPECT_THROW(TrustedProxies::Parse({"10.0.0.0/33"}), std::invalid_argument);
  // A prefix written in IPv6 form stays IPv6: plain IPv4 clients never match it.
  auto v6form = TrustedProxies::Parse({"::ffff:10.0.0.0/104", "::ffff:192.0.2.1"});
  EXPECT_FALSE(v6form.Contains("10.0.0.1"));
  EXPECT_FALSE(v6form.Contains("::ffff:192.0.2.1"));
  EXPECT_TRUE(TrustedProxies::Parse({" fe80::1%eth0 "}).Contains("fe80::1"));  // the zone of an entry is dropped
}

// Must stay a real call: if it were inlined, the return address would belong to another frame and
// would not point into the lambda that called it. The address is put in brackets to match how the
// reported stack prints its frames.
[[gnu::noinline]] void FailDeep(std::string* caller_frame) {
  char text[32];
  std::snprintf(text, sizeof text, "[%p]", __builtin_return_address(0));
  *caller_frame = text;  // a frame that unwinding removes before any catch runs
  throw std::runtime_error("deep");
}

// The stack has to be taken when the exception is thrown. By the time Recover catches it, the
// frames of FailDeep and its caller are gone, so a trace made in the catch would lack the address
// looked for here.
TEST_F(MiddlewareTest, RecoverReportsTheThrowersStackAndLetsTheAbortSentinelPass) {
  int hooked = 0;
  std::string stack;
  OnInternalError = [&](const Request*, const Error&, const std::optional<std::string>& s) {
    ++hooked;
    stack = s.value_or("");
  };
  Request r = NewRequest("GET", "/api/things");
  std::string frame;
  ResponseRecorder failed;
  Recover([&](ResponseWriter&, Request&) { FailDeep(&frame); })(failed, r);
  EXPECT_EQ(failed.Code(), 500);
  ASSERT_FALSE(frame.empty());
  EXPECT_NE(stack.find(frame), std::string::npos) << frame << "\n" << stack;

  ResponseRecorder dropped;
  // AbortHandler asks the server to cut the connection and is no fault: it passes through Recover
  // with no answer written, no call of the hook and no log record, so both counts below stay at
  // one.
  EXPECT_THROW(Recover([](ResponseWriter&, Request&) { throw AbortHandler{}; })(dropped, r), AbortHandler);
  EXPECT_EQ(dropped.Status(), 0);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(Count("msg=\"internal error\""), 1);
}

TEST_F(MiddlewareTest, RecoverAnswersTheFixedBodyAndReportsTheFault) {
  std::vector<std::string> hooked;
  std::string first_stack;
  OnInternalError = [&](const Request*, const Error& e, const std::optional<std::string>& stack) {
    // The suffix is added only for a stack that is present and not empty, so the checks below can
    // tell both from one string.
    hooked.push_back(e.Message() + (stack && !stack->empty() ? " +stack" : ""));
    if (first_stack.empty() && stack) first_stack = *stack;
  };
  // Recover stands outside RequestLogger, so a fault first unwinds the logger and is then answered
  // and logged by Recover.
  auto run = [](Handler inner, std::string connection) {
    Handler h = Recover(RequestLogger()(std::move(inner)));
    Request r = NewRequest("POST", "/api/dev/panic");
    r.request_id = "rid";
    if (!connection.empty()) r.headers.Add("Connection", connection);
    ResponseRecorder w;
    h(w, r);
    return w;
  };
  auto w1 = run([](ResponseWriter&, Request&) { throw std::runtime_error("boom for carol@example.com"); }, "");
  EXPECT_EQ(w1.Code(), 500);
  EXPECT_EQ(w1.Body(), "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n");
  // With "Connection: Upgrade" nothing is written, since the connection may no longer speak plain
  // HTTP. The thrown string is not a std::exception, so it is reported by its type alone and its
  // text stays out of the log.
  auto w2 = run([](ResponseWriter&, Request&) { throw std::string("secret text"); }, "Upgrade");
  EXPECT_EQ(w2.Status(), 0);
  EXPECT_EQ(w2.Body(), "");
  // The header's value is compared with its case: the lower-case "upgrade" does not count and gets
  // the usual 500.
  auto w3 = run([](ResponseWriter&, Request&) { throw 42; }, "upgrade");
  EXPECT_EQ(w3.Code(), 500);
  // A status already sent stays, and nothing is added to the body: the
  // server is told to end the answer cut (AbortHandler).
  ResponseRecorder w4;
  Request r4 = NewRequest("GET", "/api/dev/panic");
  EXPECT_THROW(Recover([](ResponseWriter& w, Request&) {
                 w.WriteHeader(202);
                 w.Write("partial");
                 throw std::runtime_error("late");
               })(w4, r4),
               AbortHandler);
  EXPECT_EQ(w4.Code(), 202);
  EXPECT_EQ(w4.Body(), "partial");

  // Three faults from run and the late one: a fault is reported even if its answer could not be
  // written or had already begun.
  ASSERT_EQ(hooked.size(), 4u);
  // The stack (one frame a line) goes to the hook only.
  EXPECT_GE(std::count(first_stack.begin(), first_stack.end(), '\n'), 3) << first_stack;
  EXPECT_EQ(Log().find(first_stack.substr(0, first_stack.find('\n'))), std::string::npos);
  EXPECT_EQ(hooked[0], "boom for carol@example.com +stack");
  // The full name of std::string differs between standard libraries, so only its beginning is
  // checked.
  EXPECT_TRUE(hooked[1].starts_with("panic: std::")) << hooked[1];
  EXPECT_EQ(hooked[2], "panic: int +stack");
  std::string log = Log();
  EXPECT_EQ(log.find("secret text"), std::string::npos);
  EXPECT_EQ(log.find("carol@"), std::string::npos);
  EXPECT_EQ(Count("msg=\"internal error\""), 4);
  EXPECT_EQ(Count("panic=true"), 4);
  // The hook received the message as thrown, while the log has the email address replaced by
  // [email]. No pattern was matched here, so the route is taken from the path.
  EXPECT_NE(log.find("request_id=rid method=POST route=/api/dev/panic error_types=std::runtime_error "
                     "error=\"boom for [email]\" panic=true"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count("msg=request"), 0);  // the request log is unwound by the fault
}

// A request whose context ended because its client closed the connection
// failed for nothing but that: whether the handler answers the failure or
// lets it fly, before or after its answer began, it gets one INFO "client
// left" record, no "internal error", no request record, no report, and no
// answer that claims anything (nor an error body after a begun one). The
// same failure without the client leaving (the server stopping) is answered
// 503 in words and logged as a warning, never as an internal error.
TEST_F(MiddlewareTest, AFailureThatIsOnlyTheClientLeavingIsOneInfoRecord) {
  int reported = 0;
  OnInternalError = [&](const Request*, const Error&, const std::optional<std::string>&) { ++reported; };
  // The table maps only ErrBodyTooLarge. An ended context is not in it, so WriteErrorFrom itself
  // has to tell the client's leaving from the server's stop.
  const Handler answers = [](ResponseWriter& w, Request& r) {
    try {
      r.ctx.Check();
    } catch (...) {
      WriteErrorFrom(w, r, std::current_exception(), {{&ErrBodyTooLarge, 413}});
    }
  };
  // The error is wrapped on its way out, so Recover has to recognise the ended context through the
  // added text, not by the outermost error alone.
  const Handler throws = [](ResponseWriter&, Request& r) {
    try {
      r.ctx.Check();
    } catch (const Error& e) {
      throw e.Wrap("list accounts");
    }
  };
  // Its status line is out: nothing is added to what the client no longer
  // reads, and the server is asked to end the answer cut.
  const Handler throws_mid_answer = [](ResponseWriter& w, Request& r) {
    w.Write("[{\"id\":1},");
    r.ctx.Check();
  };
  struct Case {
    const char* name;
    const Handler* handler;
    bool left;
    int status;
    const char* body;  // null: the fixed internal-error body
  };
  // The last case has no body here because its branch below compares with the stop message
  // directly.
  for (const Case& c : {Case{"answered", &answers, true, kStatusClientLeft, ""},
                        Case{"thrown", &throws, true, kStatusClientLeft, ""},
                        Case{"thrown mid-answer", &throws_mid_answer, true, 200, "[{\"id\":1},"},
                        Case{"server stopping", &answers, false, 503, nullptr}}) {
    SCOPED_TRACE(c.name);
    // The log and the counter run on over all cases, so each case is measured against what was
    // there before it.
    const int reported_before = reported;
    const int left_before = Count("msg=\"client left\"");
    Handler h = Recover(RequestLogger()(*c.handler));
    Request r = NewRequest("GET", "/api/accounts");
    r.request_id = "rid";
    r.presence = std::make_shared<ClientPresence>();
    // The context is cancelled in every case, so Check fails each time; this flag alone tells a
    // client that left from a server that is stopping.
    r.presence->left = c.left;
    r.ctx = Context::Background().WithCancel();
    r.ctx.Cancel();
    ResponseRecorder w;
    bool aborted = false;
    try {
      h(w, r);
    } catch (const AbortHandler&) {
      aborted = true;
    }
    // Only the answer that had begun ends in AbortHandler: its first Write sent status 200, which
    // can no longer be changed. The others could still be given a status of their own.
    EXPECT_EQ(aborted, c.handler == &throws_mid_answer);
    EXPECT_EQ(w.Code(), c.status);
    if (c.left) {
      EXPECT_EQ(w.Body(), c.body);
      EXPECT_EQ(reported, reported_before);
      EXPECT_EQ(Count("msg=\"client left\""), left_before + 1);
    } else {
      // Cut by the server's stop: told so, a warning, no internal error.
      EXPECT_EQ(w.Body(), "{\"error\":\"the server is stopping; try again shortly\",\"code\":\"busy\"}\n");
      EXPECT_EQ(w.SentHeader().Get("Retry-After"), "1");
      EXPECT_EQ(reported, reported_before);
      EXPECT_EQ(Count("msg=\"client left\""), left_before);
    }
    if (c.status == kStatusClientLeft) EXPECT_EQ(w.SentHeader().Get("Connection"), "close");
  }
  // Three of the four cases have the client leaving, one record each. The newline after the route
  // shows that no error text is added.
  EXPECT_EQ(Count("level=INFO msg=\"client left\" request_id=rid method=GET route=/api/accounts\n"), 3) << Log();
  EXPECT_EQ(Count("level=WARN msg=\"request cut by the server's stop\" request_id=rid method=GET route=/api/accounts\n"),
            1)
      << Log();
  EXPECT_EQ(Count("level=ERROR"), 0) << Log();
  // The warning about the stopped request does not count here: its message is quoted in the log,
  // so it begins msg="request and not msg=request.
  EXPECT_EQ(Count("msg=request"), 1) << "only the stopped request has a record\n" << Log();
}

// The logger wraps the router and writes its record when the handler is done, for only then are
// the status and the bytes known. The route is the pattern with "{id}"; on a path that matched
// nothing the number 5 is replaced by ":id". A handler that writes nothing leaves status=0, as no
// status was set.
TEST_F(MiddlewareTest, RequestLoggerWritesOneRecordWithTheMatchedRoute) {
  Router router;
  router.Use(RequestLogger());
  router.Route("/api", [](Router& api) {
    api.Get("/jobs/{id}", [](ResponseWriter& w, Request&) { w.Write("12345"); });
    api.Get("/quiet", [](ResponseWriter&, Request&) {});
  });
  for (std::string target : {"/api/jobs/77", "/api/quiet", "/api/missing/5"}) {
    Request r = NewRequest("GET", target);
    r.request_id = "rid";
    ResponseRecorder w;
    router.ServeHTTP(w, r);
  }
  std::string log = Log();
  EXPECT_NE(log.find("msg=request method=GET route=/api/jobs/{id} status=200 bytes=5 duration_ms="), std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=request method=GET route=/api/quiet status=0 bytes=0 duration_ms="), std::string::npos);
  EXPECT_NE(log.find("msg=request method=GET route=/api/missing/:id status=404 bytes=22"), std::string::npos);
  EXPECT_EQ(Count("request_id=rid\n"), 3);
}

TEST(SecurityHeadersTest, SetsEveryHeaderAndTheReportOrigin) {
  const std::string base =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  // The report origin is added to connect-src alone. One with a space or a semicolon is dropped
  // and the base policy stays, because in a policy a space begins another source and a semicolon
  // another directive.
  EXPECT_EQ(ContentSecurityPolicyWith(""), base);
  EXPECT_EQ(ContentSecurityPolicyWith("https://a b"), base);
  EXPECT_EQ(ContentSecurityPolicyWith("https://a;b"), base);
  std::string with = ContentSecurityPolicyWith("https://reports.example.com");
  EXPECT_NE(with.find("connect-src 'self' https://reports.example.com; frame-ancestors"), std::string::npos);

  struct Case {
    bool tls, subdomains;
    std::optional<std::string> hsts;
  };
  // Without TLS the header is absent, even if subdomains are asked for. The age is in seconds: 365
  // days of 86400 each.
  const Case cases[] = {{false, true, std::nullopt},
                        {true, false, "max-age=31536000"},
                        {true, true, "max-age=31536000; includeSubDomains"}};
  for (const auto& c : cases) {
    Handler h = SecurityHeaders(c.tls, c.subdomains, "")([](ResponseWriter& w, Request&) { w.Write("x"); });
    Request r = NewRequest("GET", "/");
    ResponseRecorder w;
    // Set beforehand to show that the middleware replaces a value: adding to it would leave two,
    // and Values below expects just "DENY".
    w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    h(w, r);
    const Headers& got = w.SentHeader();
    EXPECT_EQ(got.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(got.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(got.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(got.Get("Content-Security-Policy"), base);
    EXPECT_EQ(got.Find("Strict-Transport-Security"), c.hsts);
  }
}

TEST(BodyLimitTest, CapsTheBodyAndTurnsErrorAnswersInto413) {
  // The limit is inclusive: 16 bytes are read, and the 17th makes ReadBody throw. The handler then
  // answers its own 400, and the middleware puts a 413 that names the limit in its place.
  auto limited = BodyLimitFunc([](const Request&) { return 16; });
  // A handler that fails on a bad read with 400, as every decoding handler does.
  Handler decoding = limited([](ResponseWriter& w, Request& r) {
    try {
      std::string body = r.ReadBody();
      w.Write("read " + std::to_string(body.size()));
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsBodyTooLarge(e));
      WriteError(w, 400, "invalid request body");
    }
  });
  auto serve = [](const Handler& h, std::string body) {
    Request r = NewRequest("POST", "/api/x", std::move(body));
    auto w = std::make_unique<ResponseRecorder>();
    h(*w, r);
    return w;
  };
  EXPECT_EQ(serve(decoding, std::string(16, 'x'))->Body(), "read 16");
  auto over = serve(decoding, std::string(17, 'x'));
  EXPECT_EQ(over->Code(), 413);
  EXPECT_EQ(over->Body(), "{\"error\":\"request body larger than 16 bytes\",\"code\":\"body_too_large\"}\n");

  // An answer below 400 despite the failed read passes through.
  Handler lenient = limited([](ResponseWriter& w, Request& r) {
    try {
      r.ReadBody();
    } catch (const std::exception&) {
    }
    w.WriteHeader(202);
    w.Write("accepted");
  });
  auto passed = serve(lenient, std::string(100, 'x'));
  EXPECT_EQ(passed->Code(), 202);
  EXPECT_EQ(passed->Body(), "accepted");

  // No body or no limit: the handler gets the writer it would have had.
  ResponseWriter* seen = nullptr;
  // The writer's address shows whether a wrapper was put around it: if it is that of the recorder,
  // there is none. A limit of 0 means no limit.
  auto probe = [&](ResponseWriter& w, Request&) { seen = &w; };
  ResponseRecorder w;
  Request empty = NewRequest("GET", "/");
  limited(probe)(w, empty);
  EXPECT_EQ(seen, &w);
  Request with_body = NewRequest("POST", "/", "abc");
  BodyLimitFunc([](const Request&) { return 0; })(probe)(w, with_body);
  EXPECT_EQ(seen, &w);
}

// One byte over the limit. The message names the limit in the largest exact unit, so 1048576 reads
// as 1 MB.
TEST(BodyLimitTest, DefaultAPILimitMessage) {
  Handler h = BodyLimitFunc([](const Request&) { return 1048576; })([](ResponseWriter& w, Request& r) {
    try {
      r.ReadBody();
    } catch (const std::exception&) {
      return WriteError(w, 400, "invalid request body");
    }
  });
  Request r = NewRequest("POST", "/api/accounts", std::string(1048577, 'x'));
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Body(), "{\"error\":\"request body larger than 1 MB\",\"code\":\"body_too_large\"}\n");
}

TEST(BodyLimitTest, HandsTheBodyOverWithoutACopy) {
  // A body read whole is the very buffer the request came with, capped or
  // not, so that a large upload is held once.
  for (const std::int64_t cap : {std::int64_t{0}, std::int64_t{1} << 21}) {
    // A megabyte is far too large for the storage inside a string object, so moving the string
    // keeps its heap buffer and an equal address proves that nothing was copied. The cap of 2 MB
    // lies above it, so the capped way is taken without being exceeded.
    std::string body(std::size_t{1} << 20, 'x');
    const char* sent = body.data();
    Request r = NewRequest("POST", "/api/x", std::move(body));
    const char* got = nullptr;
    std::size_t size = 0;
    ResponseRecorder w;
    BodyLimitFunc([cap](const Request&) { return cap; })([&](ResponseWriter&, Request& req) {
      const std::string whole = req.ReadBody();
      // Kept only to compare the address after the string is gone; it must not be read through.
      got = whole.data();
      size = whole.size();
    })(w, r);
    EXPECT_EQ(got, sent) << "cap " << cap;
    EXPECT_EQ(size, std::size_t{1} << 20) << "cap " << cap;
  }

  // After a first part was read, the rest comes, and the cap counts both parts.
  struct Case {
    std::string body;
    std::string answer;
  };
  // Four bytes are read first, so 12 more reach the cap of 16 and 13 pass it. The 13 alone would
  // fit, so a count that began anew with the second read would let them through.
  const Case cases[] = {
      {"head" + std::string(12, 'r'), "head rrrrrrrrrrrr"},
      {"head" + std::string(13, 'r'), "{\"error\":\"request body larger than 16 bytes\",\"code\":\"body_too_large\"}\n"},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/api/x", c.body);
    ResponseRecorder w;
    BodyLimitFunc([](const Request&) { return 16; })([](ResponseWriter& out, Request& req) {
      char head[4];
      ASSERT_EQ(req.body->Read(head, sizeof head), sizeof head);
      try {
        const std::string rest = req.ReadBody();
        out.Write(std::string(head, sizeof head) + " " + rest);
      } catch (const std::exception&) {
        WriteError(out, 400, "invalid request body");
      }
    })(w, r);
    EXPECT_EQ(w.Body(), c.answer) << c.body;
  }
}

// GET, HEAD and OPTIONS pass, as do requests marked as coming through the phone. For the rest
// Sec-Fetch-Site decides first: same-origin and none pass, and cross-site is refused even if the
// Origin fits. With same-site, or without the header, the Origin must equal the server's own in
// scheme, host and port, where case does not matter and port 80 may be left out for http. A
// request with neither header passes, since it does not come from a browser's page.
TEST(CrossSiteTest, RefusesWritesABrowserSentForAnotherOrigin) {
  Handler h = RefuseCrossSite([](ResponseWriter& w, Request&) { w.Write("ok"); });
  struct Case {
    std::string method, site, origin;
    int want;
    std::string host = "zorv.example:8080";
    bool behind_proxy = false;  // a trusted proxy forwards https://money.example
    bool via_phone = false;
  };
  const Case cases[] = {
      {"POST", "same-origin", "", 200},
      {"POST", "same-origin", "https://attacker.example", 200},  // the browser's word counts
      {"POST", "none", "", 200},
      {"POST", "cross-site", "", 403},
      {"POST", "cross-site", "http://zorv.example:8080", 403},
      {"PUT", "same-site", "http://other.zorv.example:8080", 403},
      {"PATCH", "same-site", "", 403},
      {"DELETE", "same-site", "http://zorv.example:8080", 200},
      // No Sec-Fetch-Site: the Origin decides.
      {"POST", "", "http://zorv.example:8080", 200},
      {"POST", "", "HTTP://Zorv.Example:8080", 200},
      {"POST", "", "http://zorv.example", 200, "zorv.example:80"},
      {"POST", "", "https://zorv.example:8080", 403},
      {"POST", "", "http://zorv.example:8081", 403},
      {"POST", "", "https://attacker.example", 403},
      {"POST", "", "null", 403},
      {"POST", "", "", 200},  // curl, scripts
      {"POST", "", "https://money.example", 200, "10.0.0.5:8080", true},
      {"POST", "", "https://money.example", 403, "10.0.0.5:8080", false},
      {"POST", "cross-site", "https://attacker.example", 200, "zorv.example:8080", false, true},
      {"GET", "cross-site", "https://attacker.example", 200},
      {"HEAD", "cross-site", "https://attacker.example", 200},
      {"OPTIONS", "cross-site", "https://attacker.example", 200},
  };
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, "/api/accounts");
    r.host = c.host;
    if (!c.site.empty()) r.headers.Add("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    r.headers.Add("X-Forwarded-Proto", "https");
    r.headers.Add("X-Forwarded-Host", "money.example");
    // In a chain ClientIP sets this flag, so it has to run before RefuseCrossSite.
    r.peer_trusted = c.behind_proxy;
    if (c.via_phone) MarkViaPhone(r);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), c.want) << c.method << " site=" << c.site << " origin=" << c.origin << " host=" << c.host;
    if (w.Code() == 403) {
      EXPECT_EQ(w.Body(), "{\"error\":\"cross-origin request refused\"}\n");
    }
  }
}

// A page of another site can send text/plain, form and multipart bodies without the browser asking
// the server first; application/json makes it ask. The type is compared without its parameters,
// surrounding spaces and case, but as a whole, so application/jsonp is refused.
TEST(CrossSiteTest, ABodyMustBeDeclaredJSON) {
  Handler h = RequireJSONBody([](ResponseWriter& w, Request&) { w.Write("ok"); });
  struct Case {
    std::string body, content_type;
    int want;
    bool via_phone = false;
  };
  const Case cases[] = {
      {"{}", "application/json", 200},
      {"{}", "Application/JSON; charset=utf-8", 200},
      {"{}", " application/json ;charset=UTF-8", 200},
      {"{}", "text/plain", 415},
      {"{}", "text/plain;charset=UTF-8", 415},
      {"a=1", "application/x-www-form-urlencoded", 415},
      {"--b--", "multipart/form-data; boundary=b", 415},
      {"{}", "application/jsonp", 415},
      {"{}", "", 415},
      {"", "text/plain", 200},  // no body, nothing to read
      {"", "", 200},
      {"{}", "text/plain", 200, true},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("POST", "/api/accounts", c.body);
    // An empty type means that the header is left out altogether; a body without a declared type
    // is refused too.
    if (!c.content_type.empty()) r.headers.Add("Content-Type", c.content_type);
    if (c.via_phone) MarkViaPhone(r);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), c.want) << c.body << " " << c.content_type;
    if (w.Code() == 415) {
      EXPECT_EQ(w.Body(), "{\"error\":\"request body must be JSON (Content-Type: application/json)\"}\n");
    }
  }
}

// The Host is checked for every method, because a foreign name that resolves to this machine makes
// the browser treat the page as same-origin, and reading would then be open to it. It must be a
// loopback name with the right port. The Origin is checked on writes only, so the GET with a
// foreign one passes. Requests marked as coming through the phone skip both checks, as their Host
// is an address in the local network.
TEST(DesktopGuardTest, AdmitsOnlyTheInstallationsOwnHostAndOrigin) {
  Handler h = DesktopGuard("8765")([](ResponseWriter& w, Request&) { w.Write("ok"); });
  struct Case {
    std::string method, host, origin;
    bool via_phone;
    int want;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:8765", "", false, 200},
      {"GET", "localhost:8765", "", false, 200},
      {"GET", "LOCALHOST:8765", "", false, 200},
      {"GET", "[::1]:8765", "", false, 200},
      {"GET", "evil.example.com:8765", "", false, 403},  // a rebound name
      {"GET", "127.0.0.1:9999", "", false, 403},
      {"GET", "127.0.0.1", "", false, 403},
      {"GET", "", "", false, 403},
      {"POST", "127.0.0.1:8765", "http://127.0.0.1:8765", false, 200},
      {"POST", "127.0.0.1:8765", "", false, 200},
      {"POST", "127.0.0.1:8765", "https://evil.example.com", false, 403},
      {"DELETE", "localhost:8765", "null", false, 403},
      {"PUT", "localhost:8765", "http://localhost:8766", false, 403},
      {"GET", "127.0.0.1:8765", "https://evil.example.com", false, 200},
      {"POST", "192.168.1.20:8766", "", true, 200},
  };
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, "/api/x");
    r.host = c.host;
    if (!c.origin.empty()) r.headers.Add("Origin", c.origin);
    if (c.via_phone) MarkViaPhone(r);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), c.want) << c.method << " " << c.host << " " << c.origin;
  }
}

}  // namespace
}  // namespace zorv::platform
