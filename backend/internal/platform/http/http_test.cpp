/*
 * Checks the HTTP helpers without a server: requests come from NewRequest, answers go into a
 * ResponseRecorder, and the tests compare the status, body and header fields a client would get.
 * The tests built on CapturedLog also read the log text, because a failure has up to three
 * outlets: the answer, the log record and the OnInternalError hook. That hook is process-wide, so
 * a test that counts reports installs its own before the first failing call. Small handlers and
 * body readers defined between the tests supply the failures that the error tables, the route
 * guard and the JSON decoder must tell apart.
 */
#include "internal/platform/http/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "internal/platform/core/try_later.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/log/captured_log_testing.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::platform {
namespace {

using testing::CapturedLog;

// The sample value for encoding and decoding. It has no JSON rules, so both fields are written
// even when they are empty or zero.
struct Item {
  std::string name;
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, amountCents))

TEST(HeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("X-Forwarded-For", "1.1.1.1");
  h.Add("x-forwarded-for", "2.2.2.2");
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(h.Values("x-Forwarded-For"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  // Set has to remove both earlier values, although they were added under differently cased names.
  h.Set("X-Forwarded-For", "3.3.3.3");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string>{"3.3.3.3"}));
  EXPECT_FALSE(h.Find("Missing").has_value());
}

TEST(RequestTest, QueryIsDecodedInOrder) {
  // One query holds the awkward forms: a repeated name, "+" for a space, %21 for "!", a name
  // without "=", and %zz, which is not a hex pair and so stays as it was sent. The bare "flag" is
  // present with empty text, which callers can tell apart from the nullopt of a missing name.
  Request r = NewRequest("GET", "/x?version=3&version=9&q=a+b%21&flag&bad=%zz");
  EXPECT_EQ(r.QueryParam("version"), "3");
  EXPECT_EQ(r.QueryValues("version").size(), 2u);
  EXPECT_EQ(r.QueryParam("q"), "a b!");
  EXPECT_EQ(r.QueryParam("flag"), "");
  EXPECT_EQ(r.QueryParam("bad"), "%zz");
  EXPECT_FALSE(r.QueryParam("none").has_value());
}

TEST(WriteJSONTest, BodiesAndHeaders) {
  {
    ResponseRecorder w;
    w.Header().Set("Content-Type", "text/html");
    // With a null body nothing is written, not even the closing line feed. The check below
    // compares the whole list of Content-Type values, so the text/html set earlier must be
    // replaced, not joined by a second value.
    WriteJSON(w, 204, nullptr);
    EXPECT_EQ(w.Code(), 204);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  }
  {
    ResponseRecorder w;
    WriteJSON(w, 201, Item{"<b>&", 5});
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body(), "{\"name\":\"\\u003cb\\u003e\\u0026\",\"amountCents\":5}\n");
  }
  {
    ResponseRecorder w;
    WriteError(w, 404, "not found");
    EXPECT_EQ(w.Body(), "{\"error\":\"not found\"}\n");
  }
  {
    ResponseRecorder w;
    WriteErrorCode(w, 413, "request body larger than 1 MB", "body_too_large");
    EXPECT_EQ(w.Body(), "{\"error\":\"request body larger than 1 MB\",\"code\":\"body_too_large\"}\n");
  }
  {
    ResponseRecorder w;
    ErrorResponse e;
    e.error = "bad code";
    // A zero inside the optional is still a value: OmitEmpty leaves out triesLeft only when the
    // optional is empty. The client can thus tell "no tries left" from "tries not counted".
    e.triesLeft = 0;
    WriteJSON(w, 401, e);
    EXPECT_EQ(w.Body(), "{\"error\":\"bad code\",\"triesLeft\":0}\n");
  }
  {
    ResponseRecorder w;
    ErrorResponse e;
    // The field "error" has no OmitEmpty rule and appears even as empty text, while the unset
    // code, triesLeft and openImportFilename disappear.
    e.openImportId = "i1";
    e.openImportCount = 2;
    WriteJSON(w, 409, e);
    EXPECT_EQ(w.Body(), "{\"error\":\"\",\"openImportId\":\"i1\",\"openImportCount\":2}\n");
  }
}

// Keeps the answer and the size of its largest single write.
class PieceRecorder : public ResponseRecorder {
 public:
  // WriteLasting and WriteHeld fall back to this virtual Write in the base class, so pieces sent
  // through them are measured too.
  void Write(std::string_view data) override {
    largest = std::max(largest, data.size());
    ResponseRecorder::Write(data);
  }
  size_t largest = 0;
};

TEST(WriteJSONTest, AStreamedAnswerGoesOutInPiecesWithTheSameBytes) {
  // Each item encodes to 46 bytes plus a comma, so 40000 of them make about 1.88 MB. That is well
  // past the 1 MiB checked below, and far too much for a single piece under 64 KiB.
  const std::vector<Item> items(40000, Item{"<b>&", 5});
  ResponseRecorder whole;
  WriteJSON(whole, 201, items);
  PieceRecorder streamed;
  WriteJSONStreamed(streamed, 201, items);
  EXPECT_EQ(streamed.Code(), 201);
  EXPECT_EQ(streamed.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  // The recorder joins the pieces, so equality with the unstreamed answer shows that no byte is
  // lost, repeated or reordered where one piece ends and the next begins.
  EXPECT_EQ(streamed.Body(), whole.Body());
  EXPECT_GT(streamed.Body().size(), 1u << 20);
  EXPECT_LT(streamed.largest, 64 * 1024);
}

TEST(WriteJSONTest, VersionConflictBodies) {
  ResponseRecorder bare;
  // The arguments are expected first, then current, while the body lists currentVersion first: 3,
  // 4 must come out as current 4, expected 3. Swapping two integers would compile without
  // complaint, which is why the test uses different numbers.
  WriteVersionConflict(bare, 3, 4);
  EXPECT_EQ(bare.Code(), 409);
  EXPECT_EQ(bare.Body(),
            "{\"error\":\"record was changed by someone else\",\"code\":\"version_conflict\","
            "\"currentVersion\":4,\"expectedVersion\":3}\n");
  ResponseRecorder full;
  // The actor's empty id is still written, since ConflictActor has no omit rules. The raw record
  // goes in as a nested JSON object, not as a quoted string.
  WriteVersionConflict(full, 3, 4, Timestamp::FromUnixSeconds(0), ConflictActor{"", "a@example.com"},
                       json::Raw::Of(R"({"id":1})"));
  EXPECT_EQ(full.Body(),
            "{\"error\":\"record was changed by someone else\",\"code\":\"version_conflict\","
            "\"currentVersion\":4,\"expectedVersion\":3,\"changedAt\":\"1970-01-01T00:00:00Z\","
            "\"changedBy\":{\"id\":\"\",\"email\":\"a@example.com\"},\"current\":{\"id\":1}}\n");
}

TEST_F(CapturedLog, WriteInternalErrorLogsReportsAndAnswersTheFixedBody) {
  std::vector<std::string> hooked;
  // Notes the method and message of each report, and adds " stack" if a stack text came along. The
  // exact comparisons below therefore also show that an ordinary exception is reported without
  // one.
  OnInternalError = [&](const Request* r, const Error& e, const std::optional<std::string>& stack) {
    hooked.push_back((r ? r->method : "-") + " " + e.Message() + (stack ? " stack" : ""));
  };
  Request r = NewRequest("GET", "/api/jobs/42?x=1");
  r.request_id = "rid-1";
  ResponseRecorder w;
  try {
    throw Error::Plain("load jobs: connection to alice@example.com refused");
  } catch (...) {
    WriteInternalError(w, r, std::current_exception());
  }
  ResponseRecorder w2;
  // A null exception pointer is a valid argument: it gets the same 500 answer and is reported with
  // the text of ErrUnspecified.
  WriteInternalError(w2, r, std::exception_ptr());

  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n");
  EXPECT_EQ(w2.Body(), w.Body());
  ASSERT_EQ(hooked.size(), 2u);
  // The hook receives the message with the address still in it; only the log text is scrubbed. A
  // hook that passes the message on must take care of that itself.
  EXPECT_EQ(hooked[0], "GET load jobs: connection to alice@example.com refused");
  EXPECT_EQ(hooked[1], "GET unexpected failure with no error value");
  std::string log = Log();
  // No router has run, so route_pattern is empty and the logged route comes from the path: 42
  // becomes ":id" and the query is left out.
  EXPECT_NE(log.find("level=ERROR msg=\"internal error\" request_id=rid-1 method=GET route=/api/jobs/:id "
                     "error_types=Error error=\"load jobs: connection to [email] refused\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("alice@"), std::string::npos);
  EXPECT_NE(log.find("error=\"unexpected failure with no error value\""), std::string::npos);
  EXPECT_EQ(log.find("panic"), std::string::npos);
}

TEST_F(CapturedLog, ABusyOrFullDatabaseIsAnsweredAsSuchNotAsAFault) {
  // However deep the handler wrapped it, and whichever way it reached the
  // internal path.
  int reported = 0;
  // Counts the reports; it must still be zero after every case, including the damaged database
  // that answers 500.
  OnInternalError = [&](const Request*, const Error&, const std::optional<std::string>&) { ++reported; };
  const Request r = NewRequest("POST", "/api/accounts");
  struct Case {
    // An empty retry_after means that no Retry-After is expected, as the check below reads a
    // missing header as empty text.
    Error err;
    int status;
    std::string body;
    std::string retry_after;
  };
  // Each error is wrapped or joined as a handler might do it, and the added words must stay out of
  // the body. The joined error carries two codes, and the refusal of connections decides the
  // answer over the plain "unreachable". The last case shows where the wait comes from: its
  // RetryAfter payload of 5 seconds becomes the header, where other cases answer "1".
  for (const Case& c : {
           Case{Error(ErrBusy, "begin: database is locked (5)").Wrap("create account"), 503,
                "{\"error\":\"database is busy\"}\n", "1"},
           Case{Error(ErrStorageFull, "database or disk is full (13)").Wrap("commit import"), 507,
                "{\"error\":\"storage is full\"}\n", ""},
           Case{Error(ErrDatabaseDamaged, "database disk image is malformed (11)").Wrap("list transactions"), 500,
                "{\"error\":\"the database file is damaged: restore a backup\",\"code\":\"database_damaged\"}\n", ""},
           Case{Error(ErrDatabaseReadOnly, "attempt to write a readonly database (8)").Wrap("create account"), 503,
                "{\"error\":\"the database cannot be written: its file or folder is read-only\",\"code\":"
                "\"database_read_only\"}\n",
                ""},
           Case{Error::Join("connect: the database refuses new connections",
                            {Error(ErrDatabaseRefusesConnections),
                             Error(ErrDatabaseUnreachable, "connect: FATAL: too many clients")}),
                503,
                "{\"error\":\"the database refuses new connections: it has as many open as it allows "
                "(max_connections)\"}\n",
                "1"},
           Case{Error(ErrTryLater, "too many images are being decoded at once; try again shortly")
                    .WithPayload(RetryAfter{5})
                    .Wrap("upload icon"),
                503, "{\"error\":\"too many images are being decoded at once; try again shortly\",\"code\":\"busy\"}\n",
                "5"},
       }) {
    // Both overloads are tried, the one taking the exception and the one taking an exception_ptr,
    // since a catch (...) block has only the latter. They must give identical answers.
    ResponseRecorder direct;
    WriteInternalError(direct, r, c.err);
    ResponseRecorder thrown;
    WriteInternalError(thrown, r, std::make_exception_ptr(c.err));
    for (const ResponseRecorder* w : {&direct, &thrown}) {
      EXPECT_EQ(w->Code(), c.status) << c.err.Message();
      EXPECT_EQ(w->Body(), c.body);
      EXPECT_EQ(w->SentHeader().Find("Retry-After").value_or(""), c.retry_after);
    }
  }
  EXPECT_EQ(reported, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("level=WARN msg=\"database busy\""), std::string::npos) << log;
  EXPECT_NE(log.find("level=ERROR msg=\"storage full\""), std::string::npos) << log;
  EXPECT_NE(log.find("level=ERROR msg=\"database damaged\""), std::string::npos) << log;
  EXPECT_NE(log.find("level=ERROR msg=\"database read-only\""), std::string::npos) << log;
  // These failures have log records of their own, so a general "internal error" record beside them
  // would count the same event twice.
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

const ErrorCode ErrThingNotFound{"thing not found"};
const ErrorCode ErrThingInvalid{"invalid thing"};
// Left out of the table below on purpose, to take the path of an unlisted code.
const ErrorCode ErrUnlisted{"not in the table"};

// Has the signature that an ErrorStatus row's `write` expects. The fixed versions 1 and 2 make the
// answer recognisable as coming from this function.
void WriteConflictOf(ResponseWriter& w, const Error&) { WriteVersionConflict(w, 1, 2); }

TEST_F(CapturedLog, WriteErrorFromAnswersListedErrorsAndHandsTheRestToTheInternalPath) {
  int hooked = 0;
  OnInternalError = [&](const Request*, const Error&, const std::optional<std::string>&) { ++hooked; };
  // The rows cover each form a table can take: status alone, an added code, a fixed message and a
  // writer of its own. The empty message in the ErrVersionRequired row means "use the error's own
  // words", so only the code is added; the ErrInvalidUUID row replaces "invalid uuid: too short"
  // with its own text.
  const ErrorStatus table[] = {
      {&ErrThingNotFound, 404},
      {&ErrThingInvalid, 400},
      {&ErrVersionRequired, 400, "", "version_required"},
      {&ErrInvalidUUID, 400, "invalid thing id"},
      {&ErrVersionConflict, WriteConflictOf},
  };
  struct Case {
    std::exception_ptr err;
    int status;
    std::string body;
  };
  const std::string internal = "{\"error\":\"Something went wrong\",\"code\":\"internal_error\"}\n";
  // The last four cases have no row: an unlisted code, a standard exception, a thrown int that is
  // no std::exception at all, and no exception. All of them must end in the same fixed 500 body,
  // so nothing of "disk full" reaches the client.
  const Case cases[] = {
      // The words added on the way up stay out of the answer.
      {std::make_exception_ptr(Error(ErrThingNotFound).Wrap("get thing")), 404, "{\"error\":\"thing not found\"}\n"},
      {std::make_exception_ptr(Error(ErrThingInvalid, "name is required").Wrap("create thing")), 400,
       "{\"error\":\"name is required\"}\n"},
      {std::make_exception_ptr(Error(ErrVersionRequired)), 400,
       "{\"error\":\"a version is required: reload the record and try again\",\"code\":\"version_required\"}\n"},
      {std::make_exception_ptr(Error(ErrInvalidUUID, "invalid uuid: too short")), 400,
       "{\"error\":\"invalid thing id\"}\n"},
      {std::make_exception_ptr(Error(ErrVersionConflict)), 409,
       "{\"error\":\"record was changed by someone else\",\"code\":\"version_conflict\",\"currentVersion\":2,"
       "\"expectedVersion\":1}\n"},
      {std::make_exception_ptr(Error(ErrUnlisted)), 500, internal},
      {std::make_exception_ptr(std::runtime_error("disk full")), 500, internal},
      {std::make_exception_ptr(42), 500, internal},
      {std::exception_ptr(), 500, internal},
  };
  Request r = NewRequest("GET", "/api/things/1");
  for (const Case& c : cases) {
    ResponseRecorder w;
    WriteErrorFrom(w, r, c.err, table);
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.body);
  }
  // Exactly the four cases without a row are reported and logged; a listed failure is an expected
  // answer and does neither.
  EXPECT_EQ(hooked, 4);
  EXPECT_EQ(Count("msg=\"internal error\""), 4);
  EXPECT_NE(Log().find("error=\"not in the table\""), std::string::npos) << Log();

  // The table may also be written at the call site.
  ResponseRecorder w;
  // Uses the initializer_list overload. The 410, where the table above says 404, shows that the
  // row given here was the one applied.
  WriteErrorFrom(w, r, std::make_exception_ptr(Error(ErrThingNotFound)), {{&ErrThingNotFound, 410}});
  EXPECT_EQ(w.Code(), 410);
}

TEST(RequestReadersTest, RequiredVersionParam) {
  struct Case {
    std::string query;
    std::optional<int32_t> want;
  };
  // The number is checked after decoding: %2B7 becomes "+7" and is accepted, while %207 becomes "
  // 7" and is refused. "-0" counts as zero, but -1 is refused. 2147483647 is the largest 32-bit
  // value and passes, the next number fails, and the twenty-digit one would overflow even 64 bits.
  // With a repeated name the first value counts.
  const Case cases[] = {
      {"version=7", 7},
      {"version=%2B7", 7},
      {"version=-0", 0},
      {"version=3&version=9", 3},
      {"version=", std::nullopt},
      {"", std::nullopt},
      {"version=-1", std::nullopt},
      {"version=2147483648", std::nullopt},
      {"version=2147483647", 2147483647},
      {"version=1.0", std::nullopt},
      {"version=%207", std::nullopt},
      {"version=99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("PUT", "/x?" + c.query);
    if (c.want) {
      EXPECT_EQ(RequiredVersionParam(r), *c.want) << c.query;
    } else {
      try {
        RequiredVersionParam(r);
        ADD_FAILURE() << c.query;
      } catch (const Error& e) {
        EXPECT_TRUE(e.Is(ErrVersionRequired)) << c.query;
        // The same message answers a missing, malformed or out-of-range version, so a client
        // cannot tell these apart by the text.
        EXPECT_EQ(e.Message(), "a version is required: reload the record and try again");
      }
    }
  }
}

TEST(RequestReadersTest, Identifiers) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Request r = NewRequest("GET", "/");
  // Stands in for the router, which would fill these pairs from the {name} segments of its
  // pattern.
  r.route_params = {{"jobID", id}, {"bad", "x"}};
  EXPECT_EQ(URLParamUUID(r, "jobID").String(), id);
  try {
    URLParamUUID(r, "bad");
    ADD_FAILURE();
  } catch (const Error& e) {
    // The parameter's name is put in front of the reason, yet the error still carries
    // ErrInvalidUUID, so an error table can match it by code.
    EXPECT_EQ(e.Message(), "invalid bad: invalid uuid: invalid UUID length: 1");
    EXPECT_TRUE(e.Is(ErrInvalidUUID));
  }
  // The casts choose the overload: a bare string literal converts equally well to string_view and
  // to optional<string>, and the call would be ambiguous.
  EXPECT_FALSE(ParseOptionalUUID(std::string_view("")).has_value());
  EXPECT_FALSE(ParseOptionalUUID(std::optional<std::string>()).has_value());
  // The form in braces is accepted on input, but String gives back the plain form, so the two
  // compare equal as text.
  EXPECT_EQ(ParseOptionalUUID(std::string_view("{" + id + "}"))->String(), id);
  EXPECT_THROW(ParseOptionalUUID(std::string_view("x")), Error);
}

TEST(RequestReadersTest, UUIDList) {
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  EXPECT_EQ(ParseRequestUUIDList(a, "bad list"), std::vector<Uuid>{*ParseUUID(a)});
  // Spaces and tabs around an entry are dropped before it is parsed, and the order of the entries
  // is kept.
  EXPECT_EQ(ParseRequestUUIDList(" " + a + " ,\t" + b, "bad list"),
            (std::vector<Uuid>{*ParseUUID(a), *ParseUUID(b)}));
  // An empty list, a trailing comma and a doubled comma each leave an empty entry, which is
  // refused, not skipped. One bad entry fails the whole list, even after a good one.
  for (const std::string& bad : std::vector<std::string>{"", a + ",", a + ",," + b, "x", a + ",x"}) {
    try {
      ParseRequestUUIDList(bad, "bad list");
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrBadRequest)) << bad;
      // The client sees only the caller's text; which entry was wrong is not told.
      EXPECT_EQ(e.OwnMessage(), "bad list");
    }
  }
}

// A handler whose routes fail in each of the ways Routes tells apart.
struct FailingRoutes {
  static inline const ErrorCode ErrListed{"listed failure"};
  static inline const ErrorCode ErrOther{"other failure"};
  // The writer for whole routes. ErrOther has no row here, so it would come out as a 500.
  static void writeListed(ResponseWriter& w, const Request& r, std::exception_ptr err) {
    WriteErrorFrom(w, r, std::move(err), {{&ErrListed, 404}});
  }
  // Ignores the exception and answers 503, a status that no other path in these routes gives, so a
  // 503 proves that the step's writer ran.
  static void writeStep(ResponseWriter& w, const Request&, std::exception_ptr) { WriteError(w, 503, "step failed"); }

  // writeListed has no row for ErrBadRequest, yet a 400 with the error's own words is expected:
  // the guard around the route deals with this code itself.
  void badRequest(ResponseWriter&, Request&) { throw Error(ErrBadRequest, "invalid thing id"); }
  void listed(ResponseWriter&, Request&) { throw Error(ErrListed); }
  void stepFails(ResponseWriter&, Request&) {
    // Throws the code that writeListed would answer with 404; the 503 expected instead shows that
    // the step's writer takes precedence inside the step.
    AnswerWith(writeStep, [] { throw Error(ErrListed); });
  }
  void stepRefuses(ResponseWriter&, Request&) {
    // Even a bad request loses its usual 400 when it is thrown inside a step with its own writer.
    AnswerWith(writeStep, [] { throw Error(ErrBadRequest, "invalid thing id"); });
  }
  void afterStep(ResponseWriter&, Request&) {
    // AnswerWith hands back what the step returns. If the 202 got lost, ErrOther would be thrown
    // and the answer would be 500 instead of the expected 404.
    const int status = AnswerWith(writeStep, [] { return 202; });
    throw Error(status == 202 ? ErrListed : ErrOther);
  }
};

TEST(RoutesTest, EachFailureIsAnsweredByItsWriter) {
  Router router;
  FailingRoutes h;
  const Routes<FailingRoutes> routes(router, h, &FailingRoutes::writeListed);
  struct Case {
    void (FailingRoutes::*route)(ResponseWriter&, Request&);
    int status;
    std::string body;
  };
  const Case cases[] = {
      {&FailingRoutes::badRequest, 400, "{\"error\":\"invalid thing id\"}\n"},
      {&FailingRoutes::listed, 404, "{\"error\":\"listed failure\"}\n"},
      // A step's failure, whatever it is, goes to the step's writer; what
      // follows the step goes to the route's again.
      {&FailingRoutes::stepFails, 503, "{\"error\":\"step failed\"}\n"},
      {&FailingRoutes::stepRefuses, 503, "{\"error\":\"step failed\"}\n"},
      {&FailingRoutes::afterStep, 404, "{\"error\":\"listed failure\"}\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest("GET", "/things/1");
    // Guard turns the member function into a handler that is called directly. The router does not
    // dispatch here, so the path of the request plays no part.
    routes.Guard(c.route)(w, r);
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.body);
  }
}

// Gives its text in pieces of `step` bytes, then fails the next read as a
// body past its limit does.
class LimitedBody : public BodyReader {
 public:
  // `step` must be above zero: with zero, Read would return 0, which readers take for the end of
  // the body.
  LimitedBody(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  // Throws where an ordinary reader would return 0, so a caller that reads once too often is found
  // out. For the 11 bytes of {"name":"re with a step of 4, the reads give 4, 4 and 3 bytes, and
  // the fourth throws.
  std::size_t Read(char* buf, std::size_t n) override {
    if (pos_ == text_.size()) throw Error(ErrBodyTooLarge);
    n = std::min({n, step_, text_.size() - pos_});
    text_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(RequestReadersTest, DecodeJSONStopsReadingAtTheEndOfTheFirstValue) {
  // The value completes inside what was read: the limit beyond it is never met.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Request r = NewRequest("POST", "/");
    // The value takes 32 of the 41 bytes. Steps of 1 and 7 split it across reads, while 4096
    // delivers everything at once; in each case the decoder must stop without asking for bytes
    // beyond the text, as that read would throw.
    r.body = std::make_shared<LimitedBody>(R"({"name":"rent","amountCents":12} and more)", step);
    Item item;
    EXPECT_NO_THROW(DecodeJSON(r, item)) << step;
    EXPECT_EQ(item.amountCents, 12);
  }
  // A value cut short by the limit fails with the limit's error.
  Request cut = NewRequest("POST", "/");
  cut.body = std::make_shared<LimitedBody>(R"({"name":"re)", 4);
  Item item;
  try {
    DecodeJSON(cut, item);
    ADD_FAILURE() << "decoded a value cut short";
  } catch (const Error& e) {
    // The limit's error must come through as it is, not as a complaint about malformed JSON, or
    // the caller could not answer that the body was too large.
    EXPECT_TRUE(e.Is(ErrBodyTooLarge)) << e.Message();
  }
}

TEST(RequestReadersTest, DecodeJSONIsStrictAndReadsTheFirstValue) {
  // Field names match without regard to case, and text after the first complete value is ignored.
  Request ok = NewRequest("POST", "/", R"({"NAME":"rent","amountCents":12} trailing)");
  Item item;
  DecodeJSON(ok, item);
  EXPECT_EQ(item.name, "rent");
  EXPECT_EQ(item.amountCents, 12);
  // Refused in turn: an unknown field, an empty body, a fraction for an integer field, an object
  // never closed, a bare number, blanks only, and an array where an object is wanted.
  for (std::string body : {R"({"name":"x","extra":1})", "", R"({"amountCents":1.5})", R"({"name":"x")", "12", "  ", "[1]"}) {
    Request r = NewRequest("POST", "/", body);
    Item v;
    EXPECT_THROW(DecodeJSON(r, v), Error) << body;
  }
}

TEST(RequestReadersTest, BaseURLTrustsForwardedHeadersOnlyFromTrustedPeers) {
  Request r = NewRequest("GET", "/");
  r.host = "budget.example.com";
  // Both forwarded headers are present from the start, so the first two results show them being
  // ignored while peer_trusted is false.
  r.headers.Add("X-Forwarded-Proto", "https");
  r.headers.Add("X-Forwarded-Host", "public.example.com");
  EXPECT_EQ(BaseURL(r), "http://budget.example.com");
  r.tls = true;
  EXPECT_EQ(BaseURL(r), "https://budget.example.com");
  // With TLS off again, the https in the last result can only come from X-Forwarded-Proto.
  r.tls = false;
  r.peer_trusted = true;
  EXPECT_EQ(BaseURL(r), "https://public.example.com");
}

TEST(SafeErrTest, TypesAndScrubbedMessage) {
  EXPECT_EQ(SafeErr(std::exception_ptr()), "");
  Error e = Error::Plain("mail to bob@example.com failed", "SMTPError").Wrap("send");
  // The type chain is taken from the error itself, so this fixes only how the parts are joined and
  // that the address inside a wrapped message is scrubbed.
  EXPECT_EQ(SafeErr(e), e.ErrorTypes() + ": send: mail to [email] failed");
}

}  // namespace
}  // namespace zorv::platform
