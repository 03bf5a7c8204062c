#pragma once
// The HTTP types that handlers see: Request, ResponseWriter, Handler and
// Middleware. The server (backend/cmd/api) fills them from the wire; nothing
// here depends on the network library, so domain packages stay light to build.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"

namespace zorv::platform {

// The failure of a body read that passes the request's body limit.
inline const ErrorCode ErrBodyTooLarge{"http: request body too large", "MaxBytesError"};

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
};

// A body held in memory (what the server hands over after reading the request).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request target as sent: path and query
  std::string path;         // the path of the target, raw (not percent-decoded)
  std::string raw_query;    // the text after "?", without it; empty when none
  Headers headers;          // request header fields
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "ip:port" of the peer; ClientIP replaces it with the client address
  bool tls = false;         // arrived on a TLS connection
  std::string proto = "HTTP/1.1";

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
  std::string request_id;  // RequestID
  std::string client_ip;   // ClientIP (also written to remote_addr)
  bool peer_trusted = false;  // the connection's peer is a trusted proxy
  bool via_phone = false;     // arrived through the phone listener

  // Cancelled when the server gives up on the request (shutdown past its budget).
  Context ctx = Context::Background();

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

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after the status has been sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status (and the header fields). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; sends status 200 first when no status was sent.
  virtual void Write(std::string_view data) = 0;
  // Pushes what has been written so far to the client (streamed answers).
  virtual void Flush() {}
  // The status sent, or 0 when none yet.
  [[nodiscard]] virtual int Status() const = 0;
  // Body bytes written so far.
  [[nodiscard]] virtual std::uint64_t BytesWritten() const = 0;
  [[nodiscard]] virtual bool HeadersSent() const { return Status() != 0; }
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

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

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Applies middleware so that the first in the list runs first.
Handler Chain(const std::vector<Middleware>& mws, Handler h);

// Values the middleware chain leaves on the request.
inline const std::string& ClientIPFromContext(const Request& r) { return r.client_ip; }
inline const std::string& RequestIDFromContext(const Request& r) { return r.request_id; }
inline void MarkViaPhone(Request& r) { r.via_phone = true; }
inline bool IsViaPhone(const Request& r) { return r.via_phone; }

// The standard reason text of a status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace zorv::platform
