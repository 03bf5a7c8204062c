/*
 * Turns a failure into a crash event and moves that event to and from the text forms it is sent
 * and queued in. Build takes the failure's frames, which FrameFor has already split and trimmed,
 * scrubs the message and adds the process data; Encode gives the JSON, Envelope wraps it, and
 * Decode reads it back. Frames run outermost first throughout, so Key searches them from the end.
 * The functions share no mutable state.
 */
#include "internal/feedback/crash/event.hpp"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <utility>

#include "internal/platform/core/error.hpp"
#include "internal/platform/scrub/scrub.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::feedback::crash {

namespace {

// Going through whole seconds drops the fraction: 13:45:07.123456 is written as
// 2024-05-01T13:45:07Z.
std::string wholeSeconds(platform::Timestamp t) {
  return platform::Timestamp::FromUnixSeconds(t.UnixSeconds()).FormatRFC3339();
}

// The compiler that built the program stands for the run time's version.
std::string clientVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits a qualified name at its "::" outside template arguments and parentheses.
std::vector<std::string_view> components(std::string_view name) {
  // "boost::json::detail::Parser<int>::parse" gives five parts; a "::" inside the angle brackets
  // would not split, because depth is above zero there. A name without "::" comes back as one
  // part.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    // The depth test keeps an unpaired closer, such as the one in "operator->", from taking the
    // depth below zero.
    if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  out.push_back(name.substr(start));
  return out;
}

// Namespaces are lower case by the project's naming (zorv::accounts), types
// are mixed case (Service); the anonymous namespace counts as a namespace.
bool isNamespace(std::string_view part) {
  // Tested first, because the leading parenthesis would fail the lower-case test below.
  if (part == "(anonymous namespace)") return true;
  if (part.empty()) return false;
  char c = part.front();
  if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  // A lower-case part with template arguments or parameters is a function, not a namespace.
  for (char ch : part)
    if (ch == '<' || ch == '(') return false;
  return true;
}

}  // namespace

std::string NewEventID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw platform::Error::Plain("no random bytes for an event id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Event Build(const Env& env, std::string_view level, int occurrences, const Failure& f) {
  // One scrub supplies both the text and the number of removals. Only Text is moved out below, so
  // Total can still be read afterwards.
  platform::scrub::Result scrubbed = platform::scrub::Scrub(f.Message);
  Event e;
  e.event_id = NewEventID();
  e.timestamp = wholeSeconds(f.At);
  e.platform = std::string(kPlatform);
  e.level = std::string(level);
  e.release = "zorvane@" + env.Version;
  e.environment = env.Mode;
  // The map sorts by key, so the tags are written as client, install, occurrences, os and then
  // page, whatever the order here.
  e.tags = {{"client", clientVersion()},
            {"install", env.InstallID},
            {"occurrences", std::to_string(occurrences)},
            {"os", std::string(kOS)}};
  if (!f.Route.empty()) e.tags["page"] = f.Route;
  ExceptionValue ex{f.Type, std::move(scrubbed.Text), {}};
  // Without frames the optional stays unset, which the JSON shows as null rather than an empty
  // list.
  if (!f.Frames.empty()) ex.stacktrace.frames = f.Frames;
  e.exception.values.push_back(std::move(ex));
  e.contexts.scrub.removed = scrubbed.Total;
  return e;
}

std::string Encode(const Event& e) { return platform::json::Encode(e); }

std::optional<Event> Decode(std::string_view text) {
  Event e;
  try {
    platform::json::DecodeInto(text, e, platform::json::kLenient);
  } catch (const platform::Error&) {
    return std::nullopt;
  }
  // Text that parses must also carry an id and exactly one exception, or it does not count as an
  // event.
  if (e.event_id.empty() || e.exception.values.size() != 1) return std::nullopt;
  return e;
}

// The event text is appended as given, so the caller must pass the encoding of the same event
// whose id goes into the header. No newline follows the last line.
std::string Envelope(const Event& e, std::string_view event_json, platform::Timestamp sent_at) {
  std::string out = "{\"event_id\":";
  platform::json::AppendQuoted(out, e.event_id);
  out += ",\"sent_at\":";
  platform::json::AppendQuoted(out, wholeSeconds(sent_at));
  out += "}\n{\"type\":\"event\"}\n";
  out += event_json;
  return out;
}

std::string EnvelopeEndpoint(std::string_view dsn) {
  static const RE2 kDSN(R"(^(https?)://([0-9a-f]+)@([^/]+)/(\d+)$)");
  std::string scheme, key, host, project;
  if (!RE2::FullMatch(dsn, kDSN, &scheme, &key, &host, &project)) return {};
  return scheme + "://" + host + "/api/" + project + "/envelope/?sentry_key=" + key + "&sentry_version=7";
}

Frame FrameFor(std::string_view qualified, std::string_view file, int64_t line) {
  Frame f;
  std::vector<std::string_view> parts = components(qualified);
  // The last part is left for the function even when it looks like a namespace:
  // "boost::json::parse" gives module "boost::json" and function "parse", and "main" gives an
  // empty module.
  size_t ns = 0;
  while (ns + 1 < parts.size() && isNamespace(parts[ns])) ++ns;
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) {
      if (i > from) s += "::";
      s += parts[i];
    }
    return s;
  };
  f.module = join(0, ns);
  f.function = join(ns, parts.size());
  f.filename = TrimFile(file);
  f.lineno = line;
  // The path test catches functions outside the project's namespaces, such as main; it needs the
  // trimmed name set above.
  f.in_app = startsWith(qualified, "zorv::") || startsWith(f.filename, "zorvane/");
  return f;
}

std::string TrimFile(std::string_view path) {
  // The order of the rules decides the result: "/src/zorv/backend/a.cpp" contains both "/backend/"
  // and "/src/", and becomes "zorvane/backend/a.cpp" because the backend rule comes first.
  if (size_t i = path.find("zorvane/"); i != std::string_view::npos) return std::string(path.substr(i));
  if (size_t i = path.find("/backend/"); i != std::string_view::npos) return "zorvane" + std::string(path.substr(i));
  if (size_t i = path.rfind("/src/"); i != std::string_view::npos) return std::string(path.substr(i + 5));
  // The system's headers of the libraries the program is built with.
  static constexpr std::string_view kDependencies = "/usr/include/";
  if (startsWith(path, kDependencies)) return std::string(path.substr(kDependencies.size()));
  // A path that fits no rule goes through the scrubber, which turns "/home/ann/project/helper.cpp"
  // into "[path]".
  return platform::scrub::Scrub(path).Text;
}

bool IsReportingFrame(std::string_view q) {
  static constexpr std::string_view kPrefixes[] = {
      // the C++ run time and the unwinder
      "std::", "__gnu_cxx::", "__cxxabiv1::", "abi::", "_Unwind", "__cxa_", "__gxx_",
      // the C library and the sanitizers' interceptors (every name it keeps to itself begins "__")
      "__", "_start", "start_thread", "clone", "abort", "raise", "gsignal", "pthread_",
      // the stack library
      "backtrace",
      // the reporting itself
      "zorv::feedback::crash::", "zorv::platform::WriteInternalError", "zorv::platform::Recover",
      "zorv::platform::detail::ReportInternal", "zorv::platform::StackText", "zorv::platform::CurrentExceptionStack",
  };
  for (std::string_view p : kPrefixes)
    if (startsWith(q, p)) return true;
  return false;
}

bool IsReportingSource(std::string_view filename) {
  static constexpr std::string_view kSources[] = {
      "zorvane/backend/internal/feedback/crash/event.cpp", "zorvane/backend/internal/feedback/crash/fatal.cpp",
      "zorvane/backend/internal/feedback/crash/reporter.cpp", "zorvane/backend/internal/feedback/crash/trace.cpp",
      "zorvane/backend/internal/platform/core/stack.cpp"};
  // Compared whole against names as TrimFile returns them, so a change to its rules must be
  // matched in this list.
  for (std::string_view s : kSources)
    if (filename == s) return true;
  // The C++ run time's headers (inlined standard-library calls).
  return startsWith(filename, "c++/");
}

std::string Key(std::string_view type, const std::vector<Frame>& frames) {
  // The innermost own frame comes first in this direction. Failures at the same line share a key
  // even when their callers differ.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->in_app) return std::string(type) + "@" + it->filename + ":" + std::to_string(it->lineno);
  }
  return std::string(type);
}

}  // namespace zorv::feedback::crash
