/*
 * Gives handlers their view of a request (header fields, query, body, typed parameters) and turns
 * results and failures into HTTP answers. A caught failure enters through WriteErrorFrom, which
 * looks for a matching row in the caller's table and otherwise passes it to WriteInternalError.
 * That function first takes back whatever answer was begun, then lets WriteUnavailable handle
 * departures, stops and passing server states, and only then reports an internal error and answers
 * 500. The order matters: an answer that has already gone out cannot be replaced, so that path
 * ends by throwing AbortHandler.
 */
#include "internal/platform/http/http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "internal/platform/core/outbound_busy.hpp"
#include "internal/platform/core/try_later.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/scrub/scrub.hpp"

namespace zorv::platform {

namespace {

// Changes only A to Z and ignores the locale, so bytes outside ASCII must match exactly.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a character that is not a hex digit; UnescapeQueryPart checks for that before it
// combines two digits, as in "%2F": 2 * 16 + 15 = 47, which is "/".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes and "+" (as a space); a malformed escape is kept as it is.
std::string UnescapeQueryPart(std::string_view s) {
  std::string out;
  // Decoding never makes the text longer, so the input size is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Skips the two digits, while the loop's own step passes the "%". Decoded output is not
      // scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths are also what allows the loop to index b with a's positions.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// An absent header and one with an empty value look the same here; Find tells them apart.
std::string Headers::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? std::move(*v) : std::string();
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// Leaves exactly one field of this name, placed at the end of the list. The arguments must not
// view text stored in this list, because Del changes it before Add copies them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::size_t StringBodyReader::Read(char* buf, std::size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. At the end k is 0, which
  // callers read as the end of the body.
  std::size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Hands over the unread text in one piece: moved when nothing has been read yet, copied from pos_
// otherwise. The reader is empty afterwards, so a later Read returns 0. The result holds a value
// even when the text is empty, which tells ReadBody that no read loop is needed.
std::optional<std::string> StringBodyReader::TakeRest() {
  std::string out = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
  data_.clear();
  pos_ = 0;
  return out;
}

// Parameter names are compared exactly, case included, unlike header names; the first match wins.
std::string Request::URLParam(std::string_view name) const {
  for (const auto& [k, v] : route_params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::QueryParam(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// The request arrives as an untyped pointer, so the caller must pass the address of a Request. A
// request without a body reads as one that has already ended.
std::size_t detail::ReadBodySome(void* request, char* buf, std::size_t n) {
  Request& r = *static_cast<Request*>(request);
  return r.body ? r.body->Read(buf, n) : 0;
}

std::string Request::ReadBody() {
  std::string out;
  if (!body) return out;
  // A reader that can give up its whole rest at once saves the copying through the buffer below;
  // nullopt means it must be read piece by piece.
  if (auto whole = body->TakeRest()) return std::move(*whole);
  char buf[16384];
  for (;;) {
    std::size_t n = body->Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Splits before it decodes, so an escaped "%26" or "%3D" stays inside its name or value.
// "flag&&a=b=c" gives {"flag", ""} and {"a", "b=c"}: empty parts are dropped, and only the first
// "=" separates.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(UnescapeQueryPart(part), std::string());
    } else {
      out.emplace_back(UnescapeQueryPart(part.substr(0, eq)), UnescapeQueryPart(part.substr(eq + 1)));
    }
  }
  return out;
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // t views r.target, so the target must stay unchanged until the parsing below is done.
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    // Absolute form: take the authority as the host.
    std::size_t start = t.find("//") + 2;
    std::size_t slash = t.find('/', start);
    std::size_t q = t.find('?', start);
    std::size_t end = std::min(slash, q);
    r.host = std::string(t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
  }
  // The fragment goes first, so a "?" behind "#" does not start a query: "/a#b?c" has the path
  // "/a" and no query.
  std::size_t hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  std::size_t q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  r.query = ParseQuery(r.raw_query);
  // A fixed host and peer address keep these requests uniform; the address comes from a range
  // reserved for documentation.
  if (r.host.empty()) r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  if (!body.empty()) r.body = std::make_shared<StringBodyReader>(std::move(body));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status stays, together with a copy of the header fields, so later changes through
  // Header() do not show in SentHeader().
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

// Tells whether the client takes this coding. An entry that names the coding outranks "*",
// wherever it stands: with "gzip;q=0, *" the answer is false for gzip and true for br. Without a
// matching entry or header it is false.
bool AcceptsEncoding(const Request& r, std::string_view coding) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // Unset means that no entry was seen, which differs from an entry that refuses. A later entry
  // for the same name replaces an earlier one.
  std::optional<bool> named, any;
  for (const std::string& header : r.headers.Values("Accept-Encoding")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view name = trim(item.substr(0, semi));
      bool wanted = true;
      if (semi != std::string_view::npos) {
        std::string_view param = trim(item.substr(semi + 1));
        if (param.substr(0, 2) == "q=" || param.substr(0, 2) == "Q=") {
          std::string_view q = param.substr(2);
          // Only a zero weight matters, not the ranking: "0.000" holds nothing but zeros and dots
          // and refuses, while "0.001" has a 1 and accepts.
          wanted = q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
      if (EqualFoldASCII(name, coding)) named = wanted;
      if (name == "*") any = wanted;
    }
  }
  return named.value_or(any.value_or(false));
}

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  // Wraps from the last entry to the first, so {A, B} around h becomes A(B(h)) and A ends up
  // outermost.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// ---------------------------------------------------------------------------
// Answers

namespace detail {

void WriteJSONText(ResponseWriter& w, int status, const std::string* body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // A null body sends the status and header fields alone; WriteJSONStreamedWith relies on this and
  // writes the text itself.
  if (body == nullptr) return;
  auto line = std::make_shared<std::string>();
  line->reserve(body->size() + 1);
  line->append(*body).push_back('\n');
  // The shared pointer goes along with the view as the owner of its bytes, so the writer can keep
  // the text beyond this call without copying it.
  w.WriteHeld(*line, line);
}

// The status is written before the value is encoded, so a failure inside fn comes too late to
// choose another status through this call.
void WriteJSONStreamedWith(ResponseWriter& w, int status, json::detail::WriteFn fn, const void* v) {
  WriteJSONText(w, status, nullptr);
  json::Writer out([&w](std::string_view chunk) { w.Write(chunk); });
  fn(out, v);
  // Any text still held by the JSON writer must go out before the closing newline.
  out.Flush();
  w.Write("\n");
}

}  // namespace detail

ZORV_JSON_CODEC_DEFINE(ErrorResponse);
ZORV_JSON_CODEC_DEFINE(ConflictActor);
ZORV_JSON_CODEC_DEFINE(VersionConflictResponse);

// Leaves the code field at its default; use WriteErrorCode when clients must tell failures apart
// without reading the message.
void WriteError(ResponseWriter& w, int status, std::string_view message) {
  ErrorResponse body;
  body.error = std::string(message);
  WriteJSON(w, status, body);
}

void WriteErrorCode(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  ErrorResponse body;
  body.error = std::string(message);
  body.code = std::string(code);
  WriteJSON(w, status, body);
}

// Answers 409 with both version numbers and the current record in one body. The message is taken
// from ErrVersionConflict, so the error and the answer share one text.
void WriteVersionConflict(ResponseWriter& w, int32_t expected, int32_t current, std::optional<Timestamp> changed_at,
                          std::optional<ConflictActor> changed_by, json::Raw current_record) {
  VersionConflictResponse body;
  body.error = std::string(ErrVersionConflict.message);
  body.code = "version_conflict";
  body.currentVersion = current;
  body.expectedVersion = expected;
  body.changedAt = changed_at;
  body.changedBy = std::move(changed_by);
  body.current = std::move(current_record);
  WriteJSON(w, 409, body);
}

namespace {

// The path is logged as a route template and the message after scrubbing, so raw request values
// are not copied straight into the record. The panic attribute appears only when true.
void LogInternal(const Request& r, const Error& err, bool panic) {
  std::vector<Attr> attrs{
      RequestIDLogAttr(r),
      StrAttr("method", r.method),
      StrAttr("route", platform::scrub::RouteTemplate(r.path)),
      StrAttr("error_types", err.ErrorTypes()),
      StrAttr("error", platform::scrub::Scrub(err.Message()).Text),
  };
  if (panic) attrs.push_back(BoolAttr("panic", true));
  DefaultLogger().Log(LogLevel::Error, "internal error", attrs);
}

}  // namespace

// Both halves are needed: a cancellation while the client is still there belongs to CutByStop, and
// another kind of failure after the client left must still be handled as a failure.
bool LeftByClient(const Request& r, const Error& err) { return r.ClientLeft() && err.Is(ErrCanceled); }

void LogClientLeft(const Request& r) {
  // exchange returns the old value, so only the first caller for a request goes on to log, even
  // when two threads arrive together. Without a presence object nothing is remembered, and each
  // call logs.
  if (r.presence && r.presence->logged.exchange(true)) return;
  std::vector<Attr> attrs;
  if (!r.request_id.empty()) attrs.push_back(RequestIDLogAttr(r));
  attrs.push_back(StrAttr("method", r.method));
  attrs.push_back(RouteLogAttr(r));
  DefaultLogger().Log(LogLevel::Info, "client left", attrs);
}

namespace {

// A request whose context was cancelled while its client stayed: the
// server's stop cut it. Its record is a warning, never an internal error.
bool CutByStop(const Request& r, const Error& err) { return err.Is(ErrCanceled) && !r.ClientLeft() && r.ctx.Done(); }

void LogCutByStop(const Request& r) {
  DefaultLogger().Log(LogLevel::Warn, "request cut by the server's stop",
                      {RequestIDLogAttr(r), StrAttr("method", r.method), RouteLogAttr(r)});
}

}  // namespace

void detail::ReportInternal(const Request& r, const Error& err, const std::optional<std::string>& stack) {
  // A stack is passed only for a panic, so its presence sets the panic mark in the record.
  LogInternal(r, err, stack.has_value());
  // The hook is optional. It receives the error itself, while the scrubbing applies to the log
  // record.
  if (OnInternalError) OnInternalError(&r, err, stack);
}

namespace {

// The failures that are the server's state rather than a fault of its own:
// WriteUnavailable answers them, and nothing reports them as internal.
bool IsUnavailable(const Error& err) {
  // Keep this list in step with the branches of WriteUnavailable: its last branch answers 507 for
  // whatever is left, so a code added only here would be reported as full storage.
  return err.Is(ErrOutboundBusy) || err.Is(ErrTryLater) || err.Is(ErrCommitUnconfirmed) ||
         err.Is(ErrDatabaseUnreachable) || err.Is(ErrBusy) || err.Is(ErrStorageFull) || err.Is(ErrDatabaseDamaged) ||
         err.Is(ErrDatabaseReadOnly);
}

// The record of a database that is busy (WARN), full, damaged or read-only
// (ERROR); none for another failure.
void LogStorageTrouble(const Request& r, const Error& err) {
  const bool busy = err.Is(ErrBusy);
  const char* what = err.Is(ErrStorageFull)        ? "storage full"
                     : err.Is(ErrDatabaseDamaged)  ? "database damaged"
                     : err.Is(ErrDatabaseReadOnly) ? "database read-only"
                                                   : nullptr;
  // The other unavailable states, such as ErrTryLater or ErrOutboundBusy, leave no record here.
  if (!busy && what == nullptr) return;
  std::vector<Attr> attrs{
      RequestIDLogAttr(r),
      StrAttr("method", r.method),
      StrAttr("route", platform::scrub::RouteTemplate(r.path)),
      StrAttr("error", platform::scrub::Scrub(err.Message()).Text),
  };
  // Busy decides first, so an error that also matches one of the other codes is still logged as a
  // warning.
  if (busy) {
    DefaultLogger().Log(LogLevel::Warn, "database busy", attrs);
  } else {
    DefaultLogger().Log(LogLevel::Error, what, attrs);
  }
}

}  // namespace

// Returns true when it has written the answer and false when it has left w untouched, so the
// caller must answer only after false. The checks run from the request's own fate to the server's
// state, and the first match decides.
bool WriteUnavailable(ResponseWriter& w, const Request& r, const Error& err) {
  if (LeftByClient(r, err)) {
    LogClientLeft(r);
    w.Header().Set("Connection", "close");
    // No body is written, as nobody is left to read it.
    w.WriteHeader(kStatusClientLeft);
    return true;
  }
  if (CutByStop(r, err)) {
    LogCutByStop(r);
    w.Header().Set("Connection", "close");
    w.Header().Set("Retry-After", "1");
    WriteErrorCode(w, 503, "the server is stopping; try again shortly", "busy");
    return true;
  }
  if (!IsUnavailable(err)) return false;
  if (err.Is(ErrOutboundBusy)) {
    // The payload is optional; without one the client is told to wait one second.
    const RetryAfter* after = err.Payload<RetryAfter>();
    w.Header().Set("Retry-After", std::to_string(after != nullptr ? after->seconds : 1));
    WriteErrorCode(w, 429, err.OwnMessage(), "rate_limited");
  } else if (err.Is(ErrTryLater)) {
    const RetryAfter* after = err.Payload<RetryAfter>();
    w.Header().Set("Retry-After", std::to_string(after != nullptr ? after->seconds : 1));
    WriteErrorCode(w, 503, err.OwnMessage(), "busy");
  } else if (err.Is(ErrCommitUnconfirmed)) {
    w.Header().Set("Retry-After", "1");
    WriteErrorCode(w, 503, ErrCommitUnconfirmed.message, "commit_unconfirmed");
  } else if (err.Is(ErrDatabaseUnreachable)) {
    w.Header().Set("Retry-After", "1");
    // An error that also matches ErrDatabaseRefusesConnections gets that more precise message;
    // status and waiting time stay the same.
    WriteError(
        w, 503,
        (err.Is(ErrDatabaseRefusesConnections) ? ErrDatabaseRefusesConnections : ErrDatabaseUnreachable).message);
  } else if (err.Is(ErrBusy)) {
    LogStorageTrouble(r, err);
    w.Header().Set("Retry-After", "1");
    WriteError(w, 503, ErrBusy.message);
  } else if (err.Is(ErrDatabaseDamaged)) {
    LogStorageTrouble(r, err);
    // Unlike the busy answers this carries no Retry-After, since waiting does not repair a damaged
    // database.
    WriteErrorCode(w, 500, ErrDatabaseDamaged.message, "database_damaged");
  } else if (err.Is(ErrDatabaseReadOnly)) {
    LogStorageTrouble(r, err);
    WriteErrorCode(w, 503, ErrDatabaseReadOnly.message, "database_read_only");
  } else {
    // Only ErrStorageFull can reach this branch, because IsUnavailable has let nothing else
    // through.
    LogStorageTrouble(r, err);
    WriteError(w, 507, ErrStorageFull.message);
  }
  return true;
}

void TakeBackForFailure(ResponseWriter& w, const Request& r, const Error& err,
                        const std::optional<std::string>& stack) {
  // Discard is tried only while the header fields are unsent. If it succeeds, this returns and the
  // caller may write a fresh answer; otherwise the call below throws and control does not come
  // back.
  if (w.HeadersSent() || !w.Discard()) AbortStartedAnswer(r, err, stack);
}

// Logs the failure by the same order of cases as WriteUnavailable but writes nothing, because the
// client may already hold part of the answer. It always ends by throwing, so code after a call to
// it does not run.
void AbortStartedAnswer(const Request& r, const Error& err, const std::optional<std::string>& stack) {
  if (LeftByClient(r, err)) {
    LogClientLeft(r);
  } else if (CutByStop(r, err)) {
    LogCutByStop(r);
  } else if (IsUnavailable(err)) {
    LogStorageTrouble(r, err);
  } else {
    detail::ReportInternal(r, err, stack);
  }
  throw AbortHandler{};
}

void WriteInternalError(ResponseWriter& w, const Request& r, const std::exception& err) {
  const auto* as_error = dynamic_cast<const Error*>(&err);
  // An Error is copied with its codes, which the checks below depend on; any other exception is
  // converted first.
  const Error e = as_error != nullptr ? *as_error : Error::FromException(err);
  // Must come before WriteUnavailable, which sets header fields and a status on the same writer.
  TakeBackForFailure(w, r, e, std::nullopt);
  if (WriteUnavailable(w, r, e)) return;
  detail::ReportInternal(r, e, std::nullopt);
  // The client gets a fixed text; the details go only to the report above.
  WriteErrorCode(w, 500, "Something went wrong", "internal_error");
}

void WriteInternalError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  // A null pointer still counts as a failure and becomes ErrUnspecified.
  Error e = err ? Error::FromCurrent(err) : Error(ErrUnspecified);
  TakeBackForFailure(w, r, e, std::nullopt);
  if (WriteUnavailable(w, r, e)) return;
  detail::ReportInternal(r, e, std::nullopt);
  WriteErrorCode(w, 500, "Something went wrong", "internal_error");
}

// Rows are tried in order and the first match wins, so a narrow code must stand before a wider one
// that also matches. An empty message falls back to the error's own, and an empty errorCode leaves
// the code out of the answer. Null pointers, other exception types and errors without a row end in
// WriteInternalError.
void WriteErrorFrom(ResponseWriter& w, const Request& r, std::exception_ptr err, std::span<const ErrorStatus> table) {
  if (err) {
    try {
      // Rethrowing is how the type behind an exception_ptr is reached. An exception thrown by
      // row.write inside the handler is not caught by the catch-all beside it and goes on to the
      // caller.
      std::rethrow_exception(err);
    } catch (const Error& e) {
      for (const ErrorStatus& row : table) {
        if (row.code == nullptr || !e.Is(*row.code)) continue;
        // A row with its own writer takes over the whole answer; its status and texts are not
        // used.
        if (row.write != nullptr) return row.write(w, e);
        std::string_view message = row.message.empty() ? e.OwnMessage() : row.message;
        if (row.errorCode.empty()) return WriteError(w, row.status, message);
        return WriteErrorCode(w, row.status, message, row.errorCode);
      }
    } catch (...) {
    }
  }
  WriteInternalError(w, r, err);
}

// ---------------------------------------------------------------------------
// Request readers

Uuid ParseUUIDOrThrow(std::string_view s) {
  if (auto id = ParseUUID(s)) return *id;
  // These are the lengths of the usual spellings: 32 hex digits, 36 with hyphens, 38 with braces
  // added, 45 with "urn:uuid:" in front. At such a length the characters are at fault, so the
  // message speaks of the format; "abc" is reported as length 3.
  std::size_t n = s.size();
  std::string why =
      (n == 32 || n == 36 || n == 38 || n == 45) ? "invalid UUID format" : "invalid UUID length: " + std::to_string(n);
  throw Error(ErrInvalidUUID, "invalid uuid: " + why);
}

Uuid URLParamUUID(const Request& r, std::string_view name) {
  try {
    return ParseUUIDOrThrow(r.URLParam(name));
  } catch (const Error& e) {
    // Adds the parameter's name, which ParseUUIDOrThrow does not know.
    throw e.Wrap("invalid " + std::string(name));
  }
}

std::optional<Uuid> ParseOptionalUUID(std::string_view s) {
  // Only empty text counts as absent; malformed text still throws.
  if (s.empty()) return std::nullopt;
  return ParseUUIDOrThrow(s);
}

std::optional<Uuid> ParseOptionalUUID(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return ParseOptionalUUID(std::string_view(*s));
}

// Accepts 0 to 2147483647 and throws ErrVersionRequired for everything else, whether missing,
// malformed or out of range.
int32_t RequiredVersionParam(const Request& r) {
  auto v = r.QueryParam("version");
  if (!v || v->empty()) throw Error(ErrVersionRequired);
  std::string_view t = *v;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept "+". ParseQuery turns a bare
  // "+" into a space, so only "%2B5" arrives here as "+5"; "-0" passes as 0 and "-1" fails the
  // range check.
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error(ErrVersionRequired);
  }
  // 64 bits let 2147483648 parse and then fail the range check; digits too many even for that make
  // from_chars report an error.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) throw Error(ErrVersionRequired);
  if (negative) value = -value;
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) throw Error(ErrVersionRequired);
  return static_cast<int32_t>(value);
}

std::string BaseURL(const Request& r) {
  std::string scheme = r.tls ? "https" : "http";
  std::string host = r.host;
  // Any client can send these header fields, so they count only when the peer is a trusted proxy.
  // Each one replaces its own part, and an empty or absent one leaves the request's value.
  if (r.peer_trusted) {
    if (auto p = r.headers.Find("X-Forwarded-Proto"); p && !p->empty()) scheme = *p;
    if (auto h = r.headers.Find("X-Forwarded-Host"); h && !h->empty()) host = *h;
  }
  return scheme + "://" + host;
}

std::string SafeErr(const std::exception& e) {
  std::string msg = e.what();
  // Puts the error's types before the scrubbed message, so the kind of failure stays readable
  // whatever the scrubbing removes.
  return ErrorTypes(e) + ": " + platform::scrub::Scrub(msg).Text;
}

std::string SafeErr(std::exception_ptr e) {
  // No exception gives empty text rather than the name of an unspecified error.
  if (!e) return {};
  Error err = Error::FromCurrent(e);
  return SafeErr(static_cast<const std::exception&>(err));
}

}  // namespace zorv::platform
