#pragma once
// The HTTP types that handlers see: Request, ResponseWriter, Handler and
// Middleware. The server (backend/cmd/api) fills them from the wire; nothing
// here depends on the network library, so domain packages stay light to build.

#include <any>
#include <atomic>
#include <chrono>
#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/text_source.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::platform {

// The failure of a body read that passes the request's body limit.
inline const ErrorCode ErrBodyTooLarge{"http: request body too large", "MaxBytesError"};
// The failure of a body read for a request whose body the server left
// unread (BodyAdmission::kRefused).
inline const ErrorCode ErrBodyNotRead{"http: request body not read", "BodyNotReadError"};

// The failure of a body read for a body that the server could not keep on
// its disk (HTTPServerOptions::body_to_file): its words say why, and that
// sending it again as it is will not help. A body that finds its party's
// room taken for now fails with ErrTryLater instead.
inline const ErrorCode ErrBodyNoRoom{"http: no room on disk for the request body", "BodyNoRoomError"};
// A body that waits on disk stopped arriving within its bounds (its idle
// time, the minimum rate) while its client stayed: the words say so.
inline const ErrorCode ErrBodyStalled{"http: the request body stopped arriving", "BodyStalledError"};

// Case-insensitive comparison of ASCII header names.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// An ordered list of header fields; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty text.
  [[nodiscard]] std::string Get(std::string_view name) const;
  // The first value of `name`, or nullopt when the header is absent.
  [[nodiscard]] std::optional<std::string> Find(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
  [[nodiscard]] bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The request body as a stream. Read fails by throwing platform::Error (for
// example when a body limit is passed); 0 means the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // The rest of a body held in memory, handed over whole instead of copied
  // (a body of many megabytes is then held once); nullopt when the body is
  // read from elsewhere. Throws what Read would throw for the same bytes.
  virtual std::optional<std::string> TakeRest() { return std::nullopt; }
  // A body the server kept in a file (HTTPServerOptions::body_to_file),
  // handed over whole before any of it was read; null otherwise.
  virtual std::unique_ptr<TextInFile> TakeFile() { return nullptr; }
};

// A body held in memory (what the server hands over after reading the request).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override;
  std::optional<std::string> TakeRest() override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// What the server learns of a request's client while a handler runs.
struct ClientPresence {
  // The client closed its connection before its answer was given (set just
  // before the request's context is cancelled for it).
  std::atomic<bool> left{false};
  // Its "client left" record has been written (LogClientLeft): the request
  // gets no other.
  std::atomic<bool> logged{false};
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent: path and query
  std::string path;         // the path of the target, raw (not percent-decoded)
  std::string raw_query;    // the text after "?", without it; empty when none
  Headers headers;          // request header fields
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "ip:port" of the peer; ClientIP replaces it with the client address
  std::string local_addr;   // "ip:port" of the server's side of the connection (empty in-process)
  bool tls = false;         // arrived on a TLS connection
  // Answered on the server's I/O thread (HTTPServerOptions::quick): the
  // handler must not wait on anything outside the process.
  bool quick = false;
  std::string proto = "HTTP/1.1";
  // When its head had come (set by the server): its record's duration counts
  // from here, the time its body took to arrive with it.
  std::chrono::steady_clock::time_point received_at{};

  // The body; null when the request has none. Middleware may replace it.
  std::shared_ptr<BodyReader> body;

  // Decoded query parameters, in order of appearance.
  std::vector<std::pair<std::string, std::string>> query;

  // Filled by the router: the route parameters ({name} segments) and the
  // matched pattern, nested sub-router prefixes joined ("/api/jobs/{id}").
  std::vector<std::pair<std::string, std::string>> route_params;
  std::string route_pattern;
  // The part of the path that the router still has to match (its own state).
  std::string routing_path;

  // Filled by the middleware chain.
  std::string request_id;     // RequestID
  std::string client_ip;      // ClientIP (also written to remote_addr)
  bool peer_trusted = false;  // the connection's peer is a trusted proxy
  bool via_phone = false;     // arrived through the phone listener

  // Cancelled when the server gives up on the request (shutdown past its
  // budget) or its client closes the connection while a handler runs.
  Context ctx = Context::Background();
  // Set by the server for a request on a handler thread; null otherwise.
  std::shared_ptr<ClientPresence> presence;

  // Whether the client closed its connection while the request was handled.
  [[nodiscard]] bool ClientLeft() const { return presence && presence->left.load(); }

  // The route parameter `name`, or empty text.
  [[nodiscard]] std::string URLParam(std::string_view name) const;
  // The first value of query parameter `name`, or nullopt when absent.
  [[nodiscard]] std::optional<std::string> QueryParam(std::string_view name) const;
  // Every value of query parameter `name`.
  [[nodiscard]] std::vector<std::string> QueryValues(std::string_view name) const;

  // Reads the whole (remaining) body; empty text when there is none. Throws
  // what the body reader throws (e.g. the body-limit error).
  std::string ReadBody();

  // Per-request values for later steps (the signed-in user, flags, ...).
  // Keys are the owning package's own names, e.g. "auth.user".
  template <class T>
  void SetValue(const std::string& key, T value) {
    values_[key] = std::move(value);
  }
  template <class T>
  [[nodiscard]] const T* Value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  [[nodiscard]] T* MutableValue(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// Builds a request as the server would (query parsed, body set when not
// empty); for tests and in-process calls.
Request NewRequest(std::string method, std::string target, std::string body = {});

// Parses "a=1&b=x%20y" into decoded pairs ("+" becomes a space).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// How an answer ended (ResponseWriter::WhenAnswered).
struct AnswerEnd {
  // It stopped before its end (its client went away or stopped taking it,
  // or the server closed), after `sent` body bytes had reached the client.
  bool cut = false;
  std::uint64_t sent = 0;
  // Nonzero when the server answered in the handler's stead (503: no room
  // to send the answer now), with `bytes` of body.
  int status = 0;
  std::uint64_t bytes = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after the status has been sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status (and the header fields). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; sends status 200 first when no status was sent.
  virtual void Write(std::string_view data) = 0;
  // Write for bytes that stay where they are, unchanged, while the process
  // runs (files built into the program): a writer may send them from there
  // instead of copying them for every answer. A wrapper that overrides Write
  // overrides this too.
  virtual void WriteLasting(std::string_view data) { Write(data); }
  // Write for bytes that stay unchanged while `keep` lives: a writer may
  // keep `keep` and send them from there instead of copying them (a long
  // answer built whole in memory). A wrapper that overrides Write overrides
  // this too.
  virtual void WriteHeld(std::string_view data, std::shared_ptr<const void> keep) {
    (void)keep;
    Write(data);
  }
  // Pushes what has been written so far to the client (streamed answers).
  virtual void Flush() {}
  // Asks, before anything of the answer is written, that it be held whole
  // where answers wait for their clients before any of it goes (a proxy's
  // buffering): the handler then writes at its own speed, never its
  // client's, and a failure before its end is answered as itself. An answer
  // that cannot be held so is refused in the handler's stead (Refused)
  // before its status line. A wrapper passes it to the writer it wraps; a
  // writer that holds its answers anyway does nothing.
  virtual void HoldWhole() {
    if (ResponseWriter* inner = Unwrap()) inner->HoldWhole();
  }
  // Whether the answer has been refused in the handler's stead (no room to
  // send it): what the handler still writes goes nowhere, so it may stop.
  virtual bool Refused() {
    if (ResponseWriter* inner = Unwrap()) return inner->Refused();
    return false;
  }
  // The status sent, or 0 when none yet.
  [[nodiscard]] virtual int Status() const = 0;
  // Body bytes written so far.
  [[nodiscard]] virtual std::uint64_t BytesWritten() const = 0;
  [[nodiscard]] virtual bool HeadersSent() const { return Status() != 0; }
  // Drops the answer written so far, while nothing of it has gone to the
  // client, so that another can be written in its place (a failure, answered
  // as itself): its status, its body and the header fields that describe
  // that body (DiscardedFields). True when it did (or nothing was written);
  // false when the answer can no more be taken back. A wrapper passes it to
  // the writer it wraps, forgetting what it noted of the answer.
  virtual bool Discard() {
    if (ResponseWriter* inner = Unwrap()) return inner->Discard();
    return Status() == 0 && BytesWritten() == 0;
  }
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Runs `fn` once, after the answer has been written out (or could not be:
  // the client went away, the write failed), before the connection reads its
  // next request: for work the client need not wait for, such as handing
  // memory back. A wrapper passes it to the writer it wraps; a writer with
  // nothing to send (an in-memory one) runs it at once. `fn` must not throw.
  virtual void AfterAnswer(std::function<void()> fn) {
    if (ResponseWriter* inner = Unwrap()) return inner->AfterAnswer(std::move(fn));
    fn();
  }
  // Runs `fn` once the answer has ended, whole or not, on the thread that
  // sees it end (a network thread, or the handler's own): for the request
  // log. `fn` must be quick and must not throw. A wrapper passes it to the
  // writer it wraps; a writer that sends nothing itself runs it at once.
  virtual void WhenAnswered(std::function<void(const AnswerEnd&)> fn) {
    if (ResponseWriter* inner = Unwrap()) return inner->WhenAnswered(std::move(fn));
    fn(AnswerEnd{});
  }
};

// The header fields that Discard drops with the body they describe.
inline constexpr std::string_view kDiscardedFields[] = {
    "Content-Length", "Content-Type", "Content-Disposition", "Content-Encoding",
    "Content-Range",  "ETag",         "Last-Modified",       "Transfer-Encoding"};

// A writer that keeps the answer in memory: for tests and in-process calls.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return body_.size(); }

  // The status as a client sees it: 200 when nothing was sent.
  [[nodiscard]] int Code() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  // The header fields as they were when the status was sent.
  [[nodiscard]] const Headers& SentHeader() const { return status_ == 0 ? header_ : sent_header_; }
  [[nodiscard]] int Flushes() const { return flushes_; }
  void Flush() override { ++flushes_; }

 private:
  Headers header_;
  Headers sent_header_;
  std::string body_;
  int status_ = 0;
  int flushes_ = 0;
};

// Thrown by a handler that wants its answer dropped silently: Recover lets
// it pass, and the server closes the connection without an answer or a log
// record (one whose status line had gone out ends cut, and RequestLogger
// records it as such).  throw platform::AbortHandler{};
// `at_once`: such an answer is not even sent as far as it was handed over:
// its connection ends as soon as it is cut (an answer its client can no
// longer use whole, whose rest would only keep it from seeing so).
struct AbortHandler {
  bool at_once = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// What the server may do with a request's body before any handler has seen
// the request (HTTPServerOptions::body_gate, Router::AdmitBody).
enum class BodyAdmission {
  // Its sender has shown who it is (a valid session): read in full, as its
  // limit allows, and its connection is no longer dropped to make room.
  kProven,
  // Nothing vouches for it (a public route): read, within a small share of
  // the body memory that all such bodies share.
  kUnproven,
  // Its route needs what the request lacks: not read at all. The handler
  // chain answers the request (a refusal) and the connection closes.
  kRefused,
};

// Applies middleware so that the first in the list runs first.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

// Values the middleware chain leaves on the request.
inline const std::string& ClientIPFromContext(const Request& r) { return r.client_ip; }
inline const std::string& RequestIDFromContext(const Request& r) { return r.request_id; }
inline void MarkViaPhone(Request& r) { r.via_phone = true; }
inline bool IsViaPhone(const Request& r) { return r.via_phone; }

// Whether the request's Accept-Encoding takes `coding` (by name or "*"), with
// a weight above zero.
bool AcceptsEncoding(const Request& r, std::string_view coding);

// ---------------------------------------------------------------------------
// Answers and request readers shared by every handler.

// The error body of every expected failure.
struct ErrorResponse {
  std::string error;
  std::string code;
  std::optional<int32_t> triesLeft;
  std::string openImportId;
  std::string openImportFilename;
  int64_t openImportCount = 0;
};
BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (error, code, triesLeft, openImportId, openImportFilename, openImportCount))
ZORV_JSON_RULES(ErrorResponse, json::OmitEmpty("code"), json::OmitEmpty("triesLeft"), json::OmitEmpty("openImportId"),
                json::OmitEmpty("openImportFilename"), json::OmitEmpty("openImportCount"))
ZORV_JSON_CODEC(ErrorResponse);

// Who made the change behind a version conflict.
struct ConflictActor {
  std::string id;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(ConflictActor, (), (id, email))
ZORV_JSON_CODEC(ConflictActor);

// The 409 body for a stale record version.
struct VersionConflictResponse {
  std::string error;
  std::string code;
  int32_t currentVersion = 0;
  int32_t expectedVersion = 0;
  std::optional<Timestamp> changedAt;
  std::optional<ConflictActor> changedBy;
  json::Raw current;
};
BOOST_DESCRIBE_STRUCT(VersionConflictResponse, (),
                      (error, code, currentVersion, expectedVersion, changedAt, changedBy, current))
ZORV_JSON_RULES(VersionConflictResponse, json::OmitEmpty("changedAt"), json::OmitEmpty("changedBy"),
                json::OmitEmpty("current"))
ZORV_JSON_CODEC(VersionConflictResponse);

inline const ErrorCode ErrVersionRequired{"a version is required: reload the record and try again", "VersionRequired"};
inline const ErrorCode ErrVersionConflict{"record was changed by someone else", "VersionConflict"};
inline const ErrorCode ErrUnspecified{"unexpected failure with no error value", "Unspecified"};
// A text that is not an identifier (the message carries the detail).
inline const ErrorCode ErrInvalidUUID{"invalid uuid", "UUIDError"};

// The process-wide internal-error hook: (request or null, error, stack text
// for a caught fault). Set once by start-up before the server listens.
using InternalErrorHook =
    std::function<void(const Request* r, const Error& err, const std::optional<std::string>& stack)>;
inline InternalErrorHook OnInternalError;

namespace detail {
// Sets the JSON content type, sends `status` and writes `body` (when given) and a line feed.
void WriteJSONText(ResponseWriter& w, int status, const std::string* body);
// Logs the "internal error" record (with "panic" when a stack is given) and calls the hook.
void ReportInternal(const Request& r, const Error& err, const std::optional<std::string>& stack);
}  // namespace detail

// {"error": message}
void WriteError(ResponseWriter& w, int status, std::string_view message);
// {"error": message, "code": code}
void WriteErrorCode(ResponseWriter& w, int status, std::string_view message, std::string_view code);
// 409 with the version-conflict body; `current_record` is one JSON text (or empty).
void WriteVersionConflict(ResponseWriter& w, int32_t expected, int32_t current,
                          std::optional<Timestamp> changed_at = std::nullopt,
                          std::optional<ConflictActor> changed_by = std::nullopt, json::Raw current_record = {});
// The answer to anything unexpected: logs "internal error", calls
// OnInternalError, answers 500 {"error":"Something went wrong","code":"internal_error"}.
// Except for a database that cannot take the work now: ErrBusy answers 503
// {"error":"database is busy"} with Retry-After, ErrStorageFull 507
// {"error":"storage is full"}; both are logged, neither is reported. A
// database that does not answer (ErrDatabaseUnreachable) answers 503
// {"error":"database unreachable"}, a commit left unconfirmed
// (ErrCommitUnconfirmed) 503 with its words and code "commit_unconfirmed",
// both with Retry-After and unlogged (the database handle logs when the
// database goes and comes back). Work
// refused for its turn (ErrTryLater) answers 503 with its own message, code
// "busy" and Retry-After, unlogged.
void WriteInternalError(ResponseWriter& w, const Request& r, const std::exception& err);
// The same for the exception being handled (catch (...)); null stands for "no error".
void WriteInternalError(ResponseWriter& w, const Request& r, std::exception_ptr err);
// Answers ErrBusy, ErrStorageFull, ErrDatabaseUnreachable and
// ErrCommitUnconfirmed as WriteInternalError does, and a failure that is
// only its client's leaving as LeftByClient says; false for any other
// error, which is left to the caller.
bool WriteUnavailable(ResponseWriter& w, const Request& r, const Error& err);

// The status of an answer nobody could take: its client closed the
// connection before it was given (the convention of proxies for "client
// closed request").
inline constexpr int kStatusClientLeft = 499;
// Whether `err` is the request's context ending because its client closed
// the connection: nothing failed but the client's wish for the answer.
// WriteInternalError and Recover then write the "client left" record
// (LogClientLeft) in place of "internal error", report nothing, and end the
// answer with kStatusClientLeft and no body on a connection that closes.
bool LeftByClient(const Request& r, const Error& err);
// Ends a handler whose answer's status line has already gone out and that
// can no longer tell its client why it fails: the failure is logged as
// WriteInternalError would (a client that left as LogClientLeft, the
// failures WriteUnavailable answers not at all, any other reported), then
// AbortHandler is thrown, so that the server ends the answer cut (no last
// chunk, or short of its length) and its client knows it is not whole.
[[noreturn]] void AbortStartedAnswer(const Request& r, const Error& err, const std::optional<std::string>& stack);
// Readies `w` for the answer to a failure: what was written of another
// answer is dropped (Discard) while nothing of it has gone out, else the
// answer ends cut (AbortStartedAnswer).
void TakeBackForFailure(ResponseWriter& w, const Request& r, const Error& err,
                        const std::optional<std::string>& stack);
// Writes, once per request, the INFO record "client left" with the
// request's id (when it has one yet), method and route: the request's only
// record (the request log writes none for it).
void LogClientLeft(const Request& r);

// One row of a handler's error table. An error that carries `code` is
// answered with `status` and {"error": message}, where the message is the one
// the error was made with (OwnMessage: the code's text, or the text formatted
// with it) unless the row gives its own; "code" is added when the row names
// one. A row with `write` answers in its own way instead (a version conflict).
struct ErrorStatus {
  const ErrorCode* code = nullptr;
  int status = 500;
  std::string_view message;
  std::string_view errorCode;
  void (*write)(ResponseWriter&, const Error&) = nullptr;

  ErrorStatus(const ErrorCode* c, int s, std::string_view m = {}, std::string_view ec = {})
      : code(c), status(s), message(m), errorCode(ec) {}
  ErrorStatus(const ErrorCode* c, void (*w)(ResponseWriter&, const Error&)) : code(c), write(w) {}
};

// Answers a failure by the first row of `table` whose code the error carries;
// anything else (an unlisted code, any other exception, no error) goes to
// WriteInternalError. A handler keeps one table and sends every failure here:
//
//   const platform::ErrorStatus kErrors[] = {{&ErrAccountNotFound, 404}, {&ErrNameRequired, 400}};
//   try { ... } catch (...) { platform::WriteErrorFrom(w, r, std::current_exception(), kErrors); }
void WriteErrorFrom(ResponseWriter& w, const Request& r, std::exception_ptr err, std::span<const ErrorStatus> table);
inline void WriteErrorFrom(ResponseWriter& w, const Request& r, std::exception_ptr err,
                           std::initializer_list<ErrorStatus> table) {
  WriteErrorFrom(w, r, std::move(err), std::span<const ErrorStatus>(table.begin(), table.size()));
}

namespace detail {
// Reads up to n bytes of the request's body (a Request*); 0 at its end.
std::size_t ReadBodySome(void* request, char* buf, std::size_t n);
}  // namespace detail

// The identifier forms of ParseUUID; otherwise Error(ErrInvalidUUID) reading
// "invalid uuid: <why>".
Uuid ParseUUIDOrThrow(std::string_view s);
// Route parameter `name` as an identifier; failure "invalid <name>: invalid uuid: <why>".
Uuid URLParamUUID(const Request& r, std::string_view name);
// Absent or empty: none; otherwise ParseUUIDOrThrow.
std::optional<Uuid> ParseOptionalUUID(const std::optional<std::string>& s);
std::optional<Uuid> ParseOptionalUUID(std::string_view s);
// The first "version" query value as a non-negative 32-bit integer; otherwise
// Error(ErrVersionRequired).
int32_t RequiredVersionParam(const Request& r);
// scheme://host of the request; forwarded headers count only from a trusted proxy.
std::string BaseURL(const Request& r);

// Loggable text of an error: its type chain, ": ", its scrubbed message.
std::string SafeErr(const std::exception& e);
// Empty text for a null pointer.
std::string SafeErr(std::exception_ptr e);

}  // namespace zorv::platform
