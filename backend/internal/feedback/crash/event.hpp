#pragma once
// A crash event of the server: the JSON event and the three-line envelope
// that crash-report servers accept, the address envelopes are posted to, the
// stack frames with their names and trimmed file paths, and the key by which
// a failure already reported is recognised.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::feedback::crash {

// One stack frame as an event carries it.
struct Frame {
  std::string function;  // Class::method, or the free function, without namespaces
  std::string module;    // the namespaces; left out of the JSON when empty
  std::string filename;  // trimmed: "zorvane/backend/..." for the program's own code
  int64_t lineno = 0;
  bool in_app = false;  // the program's own code
  friend bool operator==(const Frame&, const Frame&) = default;
};
BOOST_DESCRIBE_STRUCT(Frame, (), (function, module, filename, lineno, in_app))
ZORV_JSON_RULES(Frame, platform::json::OmitEmpty("module"))

struct Stacktrace {
  std::optional<std::vector<Frame>> frames;  // outermost first; null when none survived
};
BOOST_DESCRIBE_STRUCT(Stacktrace, (), (frames))

struct ExceptionValue {
  std::string type;
  std::string value;  // scrubbed
  Stacktrace stacktrace;
};
BOOST_DESCRIBE_STRUCT(ExceptionValue, (), (type, value, stacktrace))

struct ExceptionList {
  std::vector<ExceptionValue> values;  // exactly one
};
BOOST_DESCRIBE_STRUCT(ExceptionList, (), (values))

struct ScrubContext {
  int64_t removed = 0;
};
BOOST_DESCRIBE_STRUCT(ScrubContext, (), (removed))

struct Contexts {
  ScrubContext scrub;
};
BOOST_DESCRIBE_STRUCT(Contexts, (), (scrub))

// One crash event; the members are the JSON keys, in the order they are written.
struct Event {
  std::string event_id;
  std::string timestamp;  // UTC, whole seconds, "Z"
  std::string platform;
  std::string level;  // "error" or "fatal"
  std::string release;
  std::string environment;  // the application mode
  std::map<std::string, std::string> tags;
  ExceptionList exception;
  Contexts contexts;
};
BOOST_DESCRIBE_STRUCT(Event, (), (event_id, timestamp, platform, level, release, environment, tags, exception, contexts))

// Fixed per process.
struct Env {
  std::string Version;
  std::string Mode;  // "server" or "desktop"
  std::string InstallID;
};

// What one failure leaves for its report.
struct Failure {
  std::string Type;
  std::string Message;  // unscrubbed; Build scrubs it
  std::vector<Frame> Frames;
  std::string Route;  // empty outside a request
  platform::Timestamp At;
};

// The platform the events name, and the operating system of this build.
inline constexpr std::string_view kPlatform = "native";
inline constexpr std::string_view kOS = "linux/amd64";

// 32 lower-case hexadecimal digits from the secure random source.
std::string NewEventID();
// The event of one failure, its message scrubbed.
Event Build(const Env& env, std::string_view level, int occurrences, const Failure& f);
// The event as compact JSON.
std::string Encode(const Event& e);
// The event read back from its JSON (a queued file); nothing when it is not an event.
std::optional<Event> Decode(std::string_view text);
// The three lines posted to the endpoint: header, item header, event.
std::string Envelope(const Event& e, std::string_view event_json, platform::Timestamp sent_at);
// The address envelopes of `dsn` go to; empty for a DSN not of the accepted form.
std::string EnvelopeEndpoint(std::string_view dsn);

// A frame of a qualified function name, a source file and a line.
Frame FrameFor(std::string_view qualified, std::string_view file, int64_t line);
// The source path as an event shows it (no home folder ever leaves the machine).
std::string TrimFile(std::string_view path);
// Frames of the C++ run time, the C library, the stack library, and of the
// reporting itself (this package, the shared internal-error writer and the
// panic-recovery step): never shown in an event.
bool IsReportingFrame(std::string_view qualified);
// The same by the trimmed source file, for the frames whose debug names
// lack their namespaces (anonymous namespaces, inlined calls): the crash
// package, the stack recorder and the C++ library's headers.
bool IsReportingSource(std::string_view filename);
// The duplicate key: "type@file:line" of the innermost frame of the
// program's own code, or the type alone.
std::string Key(std::string_view type, const std::vector<Frame>& frames);

}  // namespace zorv::feedback::crash
