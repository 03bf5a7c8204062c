#pragma once
// The process logger: structured records (level, message, ordered key=value
// attributes) passed through a chain of immutable handlers. The process chain
// is SafeHandler (scrubs every message and value) over a tee of the text
// handler on standard output (INFO and above) and the ring of the last 200
// lines (every level), whose last hour is the log excerpt; on a descriptor
// all of that runs on a thread of its own (NewProcessLoggingFd).
//
//   platform::Logger log = platform::DefaultLogger();
//   log.Info("imported statement", {{"rows", n}, {"account", name}});
//   log.Error("send mail", {platform::ErrAttr(err)});

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// Levels are integers; names print as DEBUG, INFO, WARN, ERROR, and a level
// between two names as the lower name plus the difference ("INFO+2").
enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string LevelName(LogLevel level);

using LogTime = std::chrono::system_clock::time_point;

class Attr;
class LogValue;

// A value computed only when a handler uses it.
using LogValuer = std::function<LogValue()>;

// Values of the kind "any": bytes read as text, an error (its type chain and
// message), an object given by its text form, and a text the server made
// itself (LogOwnText).
struct LogBytes {
  std::string bytes;
};
struct LogErrorValue {
  std::string types;    // ErrorTypes of the error
  std::string message;  // the raw message (scrubbed by SafeHandler)
};
struct LogTextForm {
  std::string text;
};
// A text the server made itself, such as an id it generated, one of its own
// file names or a route pattern: it holds nothing of a user's and is written
// as it is, never scrubbed, so the records it marks can be told apart.
struct LogOwnText {
  std::string text;
};

class LogValue {
 public:
  enum class Kind { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group, Lazy };

  LogValue() : v_(std::string()) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const char* s) : v_(std::string(s ? s : "")) {}
  LogValue(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  LogValue(T f) : v_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class Dur>
  LogValue(std::chrono::time_point<std::chrono::system_clock, Dur> t)
      : v_(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)) {}
  LogValue(const Error& e);
  LogValue(const std::exception& e);
  LogValue(LogBytes b) : v_(std::move(b)) {}
  LogValue(LogErrorValue e) : v_(std::move(e)) {}
  LogValue(LogTextForm t) : v_(std::move(t)) {}
  LogValue(LogOwnText t) : v_(std::move(t)) {}
  LogValue(std::vector<Attr> group);
  LogValue(LogValuer lazy) : v_(std::move(lazy)) {}

  [[nodiscard]] Kind kind() const;
  // The value after asking a lazy value (repeatedly) for its real value.
  [[nodiscard]] LogValue Resolve() const;

  // Accessors; each requires the matching kind.
  [[nodiscard]] bool AsBool() const { return std::get<bool>(v_); }
  [[nodiscard]] int64_t AsInt64() const { return std::get<int64_t>(v_); }
  [[nodiscard]] uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  [[nodiscard]] double AsFloat64() const { return std::get<double>(v_); }
  [[nodiscard]] std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  [[nodiscard]] LogTime AsTime() const { return std::get<LogTime>(v_); }
  [[nodiscard]] const std::string& AsString() const { return std::get<std::string>(v_); }
  [[nodiscard]] const std::vector<Attr>& AsGroup() const;
  // Non-null exactly when the value is of kind Any with that form.
  [[nodiscard]] const LogBytes* AsBytes() const { return std::get_if<LogBytes>(&v_); }
  [[nodiscard]] const LogErrorValue* AsError() const { return std::get_if<LogErrorValue>(&v_); }
  [[nodiscard]] const LogTextForm* AsTextForm() const { return std::get_if<LogTextForm>(&v_); }
  [[nodiscard]] const LogOwnText* AsOwnText() const { return std::get_if<LogOwnText>(&v_); }

 private:
  using Group = std::shared_ptr<const std::vector<Attr>>;
  std::variant<std::string, bool, int64_t, uint64_t, double, std::chrono::nanoseconds, LogTime, LogBytes, LogErrorValue,
               LogTextForm, LogOwnText, Group, LogValuer>
      v_;
};

// One attribute: a key and a value. Attr{"count", 3}, Attr{"name", text}.
class Attr {
 public:
  Attr(std::string key, LogValue value) : key(std::move(key)), value(std::move(value)) {}
  std::string key;
  LogValue value;
};

// Helpers for the common attributes.
inline Attr StrAttr(std::string key, std::string_view v) { return {std::move(key), LogValue(v)}; }
inline Attr IntAttr(std::string key, int64_t v) { return {std::move(key), LogValue(v)}; }
inline Attr UintAttr(std::string key, uint64_t v) { return {std::move(key), LogValue(v)}; }
inline Attr FloatAttr(std::string key, double v) { return {std::move(key), LogValue(v)}; }
inline Attr BoolAttr(std::string key, bool v) { return {std::move(key), LogValue(v)}; }
inline Attr DurationAttr(std::string key, std::chrono::nanoseconds v) { return {std::move(key), LogValue(v)}; }
inline Attr TimeAttr(std::string key, LogTime v) { return {std::move(key), LogValue(v)}; }
inline Attr BytesAttr(std::string key, std::string_view bytes) {
  return {std::move(key), LogValue(LogBytes{std::string(bytes)})};
}
// A text the server made itself (see LogOwnText): never scrubbed.
inline Attr OwnAttr(std::string key, std::string_view v) {
  return {std::move(key), LogValue(LogOwnText{std::string(v)})};
}
inline Attr GroupAttr(std::string key, std::vector<Attr> members) {
  return {std::move(key), LogValue(std::move(members))};
}
// The error under the key "error" (SafeHandler writes its SafeErr text).
Attr ErrAttr(const std::exception& e);
Attr ErrAttr(std::string key, const std::exception& e);
// The error held by an exception_ptr (for catch (...) blocks).
Attr ErrAttr(std::exception_ptr p);

// Where in the code a record was made. The project's own, not
// std::source_location, which clang (the test build's compiler) cannot declare
// with this standard library.
struct LogSource {
  const char* file = "";
  const char* function = "";
  std::uint_least32_t line = 0;
};

struct LogRecord {
  LogTime time;
  LogLevel level = LogLevel::Info;
  std::string message;
  std::optional<LogSource> source;  // kept, never printed
  std::vector<Attr> attrs;
};

// A layer of the logging chain. Handlers are immutable and shared between
// threads; the With operations return new handlers. Handle reports a failure
// by throwing; the Logger drops it.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  [[nodiscard]] virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const LogRecord& record) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const LogHandler> WithAttrs(std::vector<Attr> attrs) const = 0;
  [[nodiscard]] virtual std::shared_ptr<const LogHandler> WithGroup(std::string_view name) const = 0;
};
using LogHandlerPtr = std::shared_ptr<const LogHandler>;

// The text handler: one key=value line per record on `out`, each line
// written whole under the handler's own lock. Records below `min_level` are
// not written. The stream must outlive every handler derived from this one.
LogHandlerPtr NewTextHandler(std::ostream& out, LogLevel min_level = LogLevel::Info);
// The same on a file descriptor (1 = standard output); the descriptor is not
// closed. The line is made on the caller's thread and written by a thread of
// the descriptor's own, several lines at a time, so callers never wait for
// the descriptor; a record at WARN or above returns once its line has been
// written. Lines left are written when the handler goes away and at exit.
LogHandlerPtr NewFdTextHandler(int fd, LogLevel min_level = LogLevel::Info);
// Waits until every record and line handed to the descriptor handlers so far
// (also those of NewProcessLoggingFd) is written.
void FlushLogs();

// Handlers given in order; each eligible one gets its own copy of the record.
LogHandlerPtr Tee(std::vector<LogHandlerPtr> handlers);
// Scrubs the message and every attribute value before handing records on.
LogHandlerPtr NewSafeHandler(LogHandlerPtr next);

// The ring of the last 200 formatted lines.
class LogRing : public std::enable_shared_from_this<LogRing> {
 public:
  static constexpr size_t kCapacity = 200;
  using Clock = std::function<LogTime()>;

  // The ring's handler: always enabled, formats each record as the text
  // handler does (without the line feed) and stores it.
  [[nodiscard]] LogHandlerPtr Handler();
  // The lines of records younger than one hour, oldest first.
  [[nodiscard]] std::vector<std::string> Excerpt() const;
  // Stores one line made at `at`.
  void add(LogTime at, std::string line);

 private:
  friend std::shared_ptr<LogRing> NewLogRing(Clock now);
  explicit LogRing(Clock now) : now_(std::move(now)) {}
  mutable std::mutex mu_;
  std::deque<std::pair<LogTime, std::string>> entries_;  // oldest first
  Clock now_;
};
std::shared_ptr<LogRing> NewLogRing(LogRing::Clock now = [] { return std::chrono::system_clock::now(); });

// A copyable logger over a handler chain.
class Logger {
 public:
  // A logger that writes nowhere.
  Logger();
  explicit Logger(LogHandlerPtr handler) : h_(std::move(handler)) {}

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Error, msg, attrs); }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(LogLevel level, std::string_view msg, std::span<const Attr> attrs) const;
  // The record is made at `at` (for callers that know the moment better).
  void LogAt(LogTime at, LogLevel level, std::string_view msg, std::span<const Attr> attrs) const;

  [[nodiscard]] bool Enabled(LogLevel level) const { return h_->Enabled(level); }
  [[nodiscard]] Logger With(std::initializer_list<Attr> attrs) const {
    return With(std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  [[nodiscard]] Logger With(std::span<const Attr> attrs) const;
  [[nodiscard]] Logger WithGroup(std::string_view name) const;
  [[nodiscard]] const LogHandlerPtr& Handler() const { return h_; }

 private:
  LogHandlerPtr h_;
};

// The process-wide default logger (until set: a text handler on standard
// output behind the scrubbing layer).
Logger DefaultLogger();
void SetDefaultLogger(Logger logger);
// Writes a plain line of a library through the default logger as an INFO record.
void LogPlainLine(std::string_view line);

// The process chain built at start-up: the ring, the text handler on `out`,
// Tee(text, ring), SafeHandler over the tee, and the logger over it.
struct ProcessLogging {
  std::shared_ptr<LogRing> ring;
  Logger logger;
};
ProcessLogging NewProcessLogging(std::ostream& out);
// The same on a file descriptor (standard output at start-up), off the
// caller's thread: the logger copies each record (asking lazy values for
// theirs) and hands it to a thread of its own, which scrubs it, makes its
// line, writes it (in batches) and stores it in the ring. A record at WARN
// or above returns once its line has been written; FlushLogs waits for the
// rest, and runs by itself at exit.
ProcessLogging NewProcessLoggingFd(int fd = 1);
// The ring kept for the process (set by InstallProcessLogging; null before).
std::shared_ptr<LogRing> ProcessLogRing();
// Keeps the ring process-wide and installs the logger as the default.
void InstallProcessLogging(const ProcessLogging& logging);

// Formats one record as a text line without the line end, as both writers do.
std::string FormatLogLine(const LogRecord& record);

// The loggable text of an error: its type chain, ": " and its scrubbed message.
std::string SafeErrText(const LogErrorValue& e);

}  // namespace zorv::platform
