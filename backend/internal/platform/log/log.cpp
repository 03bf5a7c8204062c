#include "internal/platform/log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "internal/platform/scrub/scrub.hpp"
#include "internal/platform/scrub/utf8.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::platform {

// ---- values ----

LogValue::LogValue(const Error& e) : v_(LogErrorValue{e.ErrorTypes(), e.Message()}) {}

LogValue::LogValue(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    v_ = LogErrorValue{err->ErrorTypes(), err->Message()};
  } else {
    v_ = LogErrorValue{ErrorTypes(e), e.what()};
  }
}

LogValue::LogValue(std::vector<Attr> group) : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

LogValue::Kind LogValue::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::String;
    case 1:
      return Kind::Bool;
    case 2:
      return Kind::Int64;
    case 3:
      return Kind::Uint64;
    case 4:
      return Kind::Float64;
    case 5:
      return Kind::Duration;
    case 6:
      return Kind::Time;
    case 7:
    case 8:
    case 9:
    case 10:
      return Kind::Any;
    case 11:
      return Kind::Group;
    default:
      return Kind::Lazy;
  }
}

LogValue LogValue::Resolve() const {
  LogValue v = *this;
  // A lazy value may produce another lazy value; stop at a sane depth.
  for (int i = 0; i < 100 && v.kind() == Kind::Lazy; ++i) {
    const auto& fn = std::get<LogValuer>(v.v_);
    if (!fn) return LogValue();
    LogValue next;
    try {
      next = fn();
    } catch (...) {
      // A failing lazy value shows its failure instead of losing the record.
      next = LogValue(Error::FromCurrent(std::current_exception()).Wrap("lazy log value failed"));
    }
    v = std::move(next);
  }
  if (v.kind() == Kind::Lazy) return LogValue("lazy value did not resolve");
  return v;
}

const std::vector<Attr>& LogValue::AsGroup() const { return *std::get<Group>(v_); }

Attr ErrAttr(const std::exception& e) { return {"error", LogValue(e)}; }
Attr ErrAttr(std::string key, const std::exception& e) { return {std::move(key), LogValue(e)}; }
Attr ErrAttr(std::exception_ptr p) {
  // No error logs as an empty text, as SafeErr gives for it.
  if (!p) return {"error", LogValue(std::string())};
  return {"error", LogValue(Error::FromCurrent(std::move(p)))};
}

std::string SafeErrText(const LogErrorValue& e) { return e.types + ": " + platform::scrub::Scrub(e.message).Text; }

// ---- the text line format ----

std::string LevelName(LogLevel level) {
  const int l = static_cast<int>(level);
  auto named = [](const char* name, int diff) {
    std::string s = name;
    if (diff > 0) s += "+" + std::to_string(diff);
    if (diff < 0) s += std::to_string(diff);
    return s;
  };
  if (l < static_cast<int>(LogLevel::Info)) return named("DEBUG", l - static_cast<int>(LogLevel::Debug));
  if (l < static_cast<int>(LogLevel::Warn)) return named("INFO", l - static_cast<int>(LogLevel::Info));
  if (l < static_cast<int>(LogLevel::Error)) return named("WARN", l - static_cast<int>(LogLevel::Warn));
  return named("ERROR", l - static_cast<int>(LogLevel::Error));
}

namespace {

// Empty texts and texts with a space, "=", a double quote, a control,
// non-printing or white-space character, or invalid UTF-8 are quoted.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = platform::scrub::DecodeUtf8(s, i, r);
    if (n == 0 || !IsPrintable(r)) return true;
    i += n;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, res.ptr);
}

// The value, or (for a lazy one) what it resolves to, kept in `holder`.
const LogValue& Resolved(const LogValue& value, std::optional<LogValue>& holder) {
  if (value.kind() != LogValue::Kind::Lazy) return value;
  return holder.emplace(value.Resolve());
}

void AppendValue(std::string& out, const LogValue& value) {
  std::optional<LogValue> resolved;
  const LogValue& v = Resolved(value, resolved);
  switch (v.kind()) {
    case LogValue::Kind::String:
      AppendText(out, v.AsString());
      break;
    case LogValue::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case LogValue::Kind::Int64:
      out += std::to_string(v.AsInt64());
      break;
    case LogValue::Kind::Uint64:
      out += std::to_string(v.AsUint64());
      break;
    case LogValue::Kind::Float64:
      AppendFloat(out, v.AsFloat64());
      break;
    case LogValue::Kind::Duration:
      out += FormatDuration(v.AsDuration());
      break;
    case LogValue::Kind::Time:
      AppendRFC3339Millis(out, v.AsTime());
      break;
    case LogValue::Kind::Any:
      if (const auto* b = v.AsBytes()) {
        AppendText(out, b->bytes);
      } else if (const auto* e = v.AsError()) {
        AppendText(out, e->message);
      } else if (const auto* t = v.AsTextForm()) {
        AppendText(out, t->text);
      } else if (const auto* o = v.AsOwnText()) {
        AppendText(out, o->text);
      }
      break;
    case LogValue::Kind::Group:
    case LogValue::Kind::Lazy:
      break;  // groups are flattened by AppendAttr; lazy values are resolved above
  }
}

// Appends " key=value" (or the members of a group under "prefix.key.").
void AppendAttr(std::string& out, const std::string& prefix, const Attr& a) {
  std::optional<LogValue> resolved;
  const LogValue& v = Resolved(a.value, resolved);
  if (v.kind() == LogValue::Kind::Group) {
    const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const Attr& m : v.AsGroup()) AppendAttr(out, inner, m);
    return;
  }
  out.push_back(' ');
  if (prefix.empty()) {
    AppendText(out, a.key);
  } else {
    AppendText(out, prefix + a.key);
  }
  out.push_back('=');
  AppendValue(out, v);
}

void StripLineEnds(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// What WithAttrs and WithGroup added to a formatting handler: the attributes
// already formatted (each under the groups open when it was added) and the
// prefix of the groups open now.
struct Preset {
  std::string attrs;
  std::string prefix;

  [[nodiscard]] Preset WithAttrs(const std::vector<Attr>& add) const {
    Preset p = *this;
    for (const Attr& a : add) AppendAttr(p.attrs, p.prefix, a);
    return p;
  }
  [[nodiscard]] Preset WithGroup(std::string_view name) const {
    Preset p = *this;
    if (!name.empty()) p.prefix.append(name).push_back('.');
    return p;
  }
};

std::string FormatWith(const LogRecord& rec, const Preset& preset) {
  std::string out;
  out.reserve(128 + rec.message.size());
  out += "time=";
  AppendRFC3339Millis(out, rec.time);
  out += " level=";
  out += LevelName(rec.level);
  out += " msg=";
  AppendText(out, rec.message);
  out += preset.attrs;
  for (const Attr& a : rec.attrs) AppendAttr(out, preset.prefix, a);
  return out;
}

// ---- the text handler ----

// Where whole lines go. `wait` asks for the line to be on its way before the
// call returns (records at WARN and above: an error must not be lost to the
// end of the process).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string& line, bool wait) = 0;  // line ends with "\n"
};

class StreamSink : public LineSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void WriteLine(std::string& line, bool) override {
    std::lock_guard lock(mu_);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    if (!out_) {
      out_.clear();
      throw Error::Plain("write log line: stream failed");
    }
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

class FdSink;
class RecordQueue;

// Every descriptor writer and record queue alive, so that the exit can flush them.
struct FdSinks {
  std::mutex mu;
  std::vector<FdSink*> live;
  std::vector<RecordQueue*> queues;
};
FdSinks& LiveFdSinks() {
  static auto* sinks = new FdSinks();  // never destroyed: flushed during exit
  return *sinks;
}
void FlushAtExit();
void RegisterFlushAtExit() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(FlushAtExit); });
}

// Lines for a descriptor, written by a thread of their own: a caller only
// appends its line (whole, so lines never interleave) to the pending text,
// and the writer writes whatever has gathered with one call. After a write
// the writer lets lines gather for kGather before the next one, so a busy
// process wakes it about once per kGather rather than once per line; a line
// that is waited for (or Flush) cuts the gathering short. When the
// descriptor cannot keep up, callers wait once kMaxPending bytes are pending
// rather than lose lines or hold unbounded memory.
class FdSink : public LineSink {
 public:
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr size_t kWriteSoon = 64 << 10;  // pending bytes that end the gathering
  static constexpr auto kGather = std::chrono::milliseconds(1);

  explicit FdSink(int fd) : fd_(fd) {
    RegisterFlushAtExit();
    FdSinks& all = LiveFdSinks();
    std::lock_guard lock(all.mu);
    all.live.push_back(this);
  }

  ~FdSink() override {
    {
      FdSinks& all = LiveFdSinks();
      std::lock_guard lock(all.mu);
      std::erase(all.live, this);
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void WriteLine(std::string& line, bool wait) override {
    std::unique_lock lock(mu_);
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread to be had: this line is written by its caller.
        if (const int err = WriteAll(line); err != 0) {
          throw Error::Plain("write log line: " + std::string(std::strerror(err)));
        }
        return;
      }
    }
    written_cv_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    pending_.append(line);
    appended_ += line.size();
    const uint64_t mine = appended_;
    if (wait || pending_.size() >= kWriteSoon) Hurry();
    if (writer_idle_) {
      writer_idle_ = false;
      wake_.notify_one();
    }
    if (wait) written_cv_.wait(lock, [&] { return written_ >= mine; });
  }

  // Waits until every line appended so far has been written, or `deadline`.
  void Flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_;
    if (written_ < target) Hurry();
    written_cv_.wait_until(lock, deadline, [&] { return written_ >= target; });
  }

 private:
  // Ends the writer's gathering pause. mu_ held.
  void Hurry() {
    if (hurry_) return;
    hurry_ = true;
    wake_.notify_one();
  }

  void Run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        if (stop_) return;
        writer_idle_ = true;
        wake_.wait(lock, [&] { return !pending_.empty() || stop_; });
        writer_idle_ = false;
        continue;
      }
      batch.swap(pending_);
      hurry_ = false;
      lock.unlock();
      // A failed write drops its batch: there is nowhere left to report it.
      // Later lines are tried again.
      WriteAll(batch);
      lock.lock();
      written_ += batch.size();
      batch.clear();
      if (batch.capacity() > kMaxPending) batch.shrink_to_fit();
      written_cv_.notify_all();
      wake_.wait_for(lock, kGather, [&] { return hurry_ || stop_; });
    }
  }

  // 0, or the errno of the failure.
  int WriteAll(const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return errno;
      }
      off += static_cast<size_t>(n);
    }
    return 0;
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_;        // the writer: lines pending, or stop
  std::condition_variable written_cv_;  // callers: a batch has been written
  std::string pending_;
  uint64_t appended_ = 0;     // bytes handed in since the start
  uint64_t written_ = 0;      // bytes written (or dropped by a failed write)
  bool writer_idle_ = false;  // waiting for a first line
  bool hurry_ = false;        // a caller waits: no gathering pause
  bool stop_ = false;
  std::thread writer_;
};

class TextHandler : public LogHandler {
 public:
  TextHandler(std::shared_ptr<LineSink> sink, LogLevel min, Preset preset)
      : sink_(std::move(sink)), min_(min), preset_(std::move(preset)) {}
  bool Enabled(LogLevel level) const override { return static_cast<int>(level) >= static_cast<int>(min_); }
  void Handle(const LogRecord& record) const override {
    std::string line = FormatWith(record, preset_);
    line.push_back('\n');
    sink_->WriteLine(line, static_cast<int>(record.level) >= static_cast<int>(LogLevel::Warn));
  }
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<TextHandler>(sink_, min_, preset_.WithAttrs(attrs));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<TextHandler>(sink_, min_, preset_.WithGroup(name));
  }

 private:
  std::shared_ptr<LineSink> sink_;
  LogLevel min_;
  Preset preset_;
};

// ---- tee ----

class TeeHandler : public LogHandler {
 public:
  explicit TeeHandler(std::vector<LogHandlerPtr> hs) : hs_(std::move(hs)) {}
  bool Enabled(LogLevel level) const override {
    for (const auto& h : hs_) {
      if (h->Enabled(level)) return true;
    }
    return false;
  }
  // Handlers see the record by const reference, so none can change what the
  // next one sees. Every eligible handler runs; the first failure is rethrown.
  void Handle(const LogRecord& record) const override {
    std::exception_ptr first;
    for (const auto& h : hs_) {
      if (!h->Enabled(record.level)) continue;
      try {
        h->Handle(record);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<LogHandlerPtr> out;
    for (const auto& h : hs_) out.push_back(h->WithAttrs(attrs));
    return std::make_shared<TeeHandler>(std::move(out));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    std::vector<LogHandlerPtr> out;
    for (const auto& h : hs_) out.push_back(h->WithGroup(name));
    return std::make_shared<TeeHandler>(std::move(out));
  }

 private:
  std::vector<LogHandlerPtr> hs_;
};

// ---- the scrubbing layer ----

// The key names money: amount, balance, cents, total or price anywhere, in any case.
bool IsMoneyKey(std::string_view key) {
  static constexpr std::string_view kWords[] = {"amount", "balance", "cents", "total", "price"};
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Scrub's text of `s`. Scrubbing is a pure function and the same few texts
// (messages, methods, routes) come back record after record, so each thread
// keeps the last results in a small table.
std::string ScrubbedText(std::string_view s) {
  constexpr size_t kSlots = 32, kLongest = 128;
  if (s.size() > kLongest) return platform::scrub::Scrub(s).Text;
  struct Slot {
    std::string text, scrubbed;
    bool used = false;
  };
  thread_local std::array<Slot, kSlots> memo;
  Slot& slot = memo[std::hash<std::string_view>{}(s) % kSlots];
  if (!slot.used || slot.text != s) {
    slot.scrubbed = platform::scrub::Scrub(s).Text;
    slot.text.assign(s);
    slot.used = true;
  }
  return slot.scrubbed;
}

Attr SafeAttr(const Attr& a) {
  std::optional<LogValue> resolved;
  const LogValue& v = Resolved(a.value, resolved);
  const LogValue::Kind k = v.kind();
  if (IsMoneyKey(a.key) && (k == LogValue::Kind::Int64 || k == LogValue::Kind::Uint64 || k == LogValue::Kind::Float64 ||
                            k == LogValue::Kind::String)) {
    return {a.key, LogValue("[amount]")};
  }
  switch (k) {
    case LogValue::Kind::String:
      return {a.key, LogValue(ScrubbedText(v.AsString()))};
    case LogValue::Kind::Group: {
      std::vector<Attr> members;
      members.reserve(v.AsGroup().size());
      for (const Attr& m : v.AsGroup()) members.push_back(SafeAttr(m));
      return {a.key, LogValue(std::move(members))};
    }
    case LogValue::Kind::Any:
      if (const auto* b = v.AsBytes()) return {a.key, LogValue(platform::scrub::Scrub(b->bytes).Text)};
      if (const auto* e = v.AsError()) return {a.key, LogValue(SafeErrText(*e))};
      if (const auto* t = v.AsTextForm()) return {a.key, LogValue(platform::scrub::Scrub(t->text).Text)};
      return {a.key, v};
    default:
      return {a.key, v};
  }
}

std::vector<Attr> SafeAttrs(const std::vector<Attr>& attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) out.push_back(SafeAttr(a));
  return out;
}

class SafeHandler : public LogHandler {
 public:
  explicit SafeHandler(LogHandlerPtr next) : next_(std::move(next)) {}
  bool Enabled(LogLevel level) const override { return next_->Enabled(level); }
  void Handle(const LogRecord& record) const override {
    LogRecord safe;
    safe.time = record.time;
    safe.level = record.level;
    safe.source = record.source;
    safe.message = ScrubbedText(record.message);
    safe.attrs = SafeAttrs(record.attrs);
    next_->Handle(safe);
  }
  // Keys and group names are never scrubbed; only values and messages are.
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<SafeHandler>(next_->WithAttrs(SafeAttrs(attrs)));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<SafeHandler>(next_->WithGroup(name));
  }

 private:
  LogHandlerPtr next_;
};

// ---- the ring ----

class RingHandler : public LogHandler {
 public:
  RingHandler(std::shared_ptr<LogRing> ring, Preset preset) : ring_(std::move(ring)), preset_(std::move(preset)) {}
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord& record) const override {
    std::string line = FormatWith(record, preset_);  // outside the ring's lock
    StripLineEnds(line);
    ring_->add(record.time, std::move(line));
  }
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<RingHandler>(ring_, preset_.WithAttrs(attrs));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<RingHandler>(ring_, preset_.WithGroup(name));
  }

 private:
  std::shared_ptr<LogRing> ring_;
  Preset preset_;
};

// The text handler and the ring's handler of the process chain in one: the
// line is made once for both. Behaves as Tee(text handler, ring handler).
class TextAndRingHandler : public LogHandler {
 public:
  TextAndRingHandler(std::shared_ptr<LineSink> sink, LogLevel min, std::shared_ptr<LogRing> ring, Preset preset)
      : sink_(std::move(sink)), min_(min), ring_(std::move(ring)), preset_(std::move(preset)) {}
  bool Enabled(LogLevel) const override { return true; }  // the ring takes every level
  void Handle(const LogRecord& record) const override {
    std::string line = FormatWith(record, preset_);
    std::string ring_line = line;
    StripLineEnds(ring_line);
    std::exception_ptr failed;
    if (static_cast<int>(record.level) >= static_cast<int>(min_)) {
      line.push_back('\n');
      try {
        sink_->WriteLine(line, static_cast<int>(record.level) >= static_cast<int>(LogLevel::Warn));
      } catch (...) {
        failed = std::current_exception();
      }
    }
    ring_->add(record.time, std::move(ring_line));
    if (failed) std::rethrow_exception(failed);
  }
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<TextAndRingHandler>(sink_, min_, ring_, preset_.WithAttrs(attrs));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<TextAndRingHandler>(sink_, min_, ring_, preset_.WithGroup(name));
  }

 private:
  std::shared_ptr<LineSink> sink_;
  LogLevel min_;
  std::shared_ptr<LogRing> ring_;
  Preset preset_;
};

// ---- the hand-over to a thread of its own ----

// Records cross to the queue's thread as bytes, so that the caller's thread
// allocates nothing for them and the other thread frees nothing of the
// caller's. Lazy values are asked for their values while encoding, on the
// caller's thread.
namespace wire {

enum Tag : char {
  kString,
  kBool,
  kInt64,
  kUint64,
  kFloat64,
  kDuration,
  kTime,
  kBytes,
  kError,
  kTextForm,
  kOwnText,
  kGroup
};

template <class T>
void Put(std::string& out, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void PutText(std::string& out, std::string_view t) {
  Put<uint64_t>(out, t.size());
  out.append(t);
}
void PutAttrs(std::string& out, std::span<const Attr> attrs);
void PutValue(std::string& out, const LogValue& value) {
  std::optional<LogValue> resolved;
  const LogValue& v = Resolved(value, resolved);
  switch (v.kind()) {
    case LogValue::Kind::String:
      out.push_back(kString);
      return PutText(out, v.AsString());
    case LogValue::Kind::Bool:
      out.push_back(kBool);
      return Put(out, v.AsBool());
    case LogValue::Kind::Int64:
      out.push_back(kInt64);
      return Put(out, v.AsInt64());
    case LogValue::Kind::Uint64:
      out.push_back(kUint64);
      return Put(out, v.AsUint64());
    case LogValue::Kind::Float64:
      out.push_back(kFloat64);
      return Put(out, v.AsFloat64());
    case LogValue::Kind::Duration:
      out.push_back(kDuration);
      return Put(out, v.AsDuration().count());
    case LogValue::Kind::Time:
      out.push_back(kTime);
      return Put(out, v.AsTime().time_since_epoch().count());
    case LogValue::Kind::Group:
      out.push_back(kGroup);
      return PutAttrs(out, v.AsGroup());
    case LogValue::Kind::Any:
    case LogValue::Kind::Lazy:
      break;
  }
  if (const auto* e = v.AsError()) {
    out.push_back(kError);
    PutText(out, e->types);
    return PutText(out, e->message);
  }
  if (const auto* o = v.AsOwnText()) {
    out.push_back(kOwnText);
    return PutText(out, o->text);
  }
  out.push_back(v.AsBytes() != nullptr ? kBytes : kTextForm);
  PutText(out, v.AsBytes() != nullptr ? v.AsBytes()->bytes : v.AsTextForm() != nullptr ? v.AsTextForm()->text : "");
}
void PutAttrs(std::string& out, std::span<const Attr> attrs) {
  Put<uint64_t>(out, attrs.size());
  for (const Attr& a : attrs) {
    PutText(out, a.key);
    PutValue(out, a.value);
  }
}
void PutRecord(std::string& out, LogTime at, LogLevel level, std::string_view msg,
               const std::optional<LogSource>& source, std::span<const Attr> attrs) {
  Put(out, at.time_since_epoch().count());
  Put(out, static_cast<int>(level));
  PutText(out, msg);
  out.push_back(source ? 1 : 0);
  if (source) Put(out, *source);
  PutAttrs(out, attrs);
}

struct Reader {
  const char* p;
  template <class T>
  T Get() {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  std::string Text() {
    const auto n = Get<uint64_t>();
    std::string t(p, n);
    p += n;
    return t;
  }
  std::vector<Attr> Attrs() {
    const auto n = Get<uint64_t>();
    std::vector<Attr> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::string key = Text();
      out.emplace_back(std::move(key), Value());
    }
    return out;
  }
  LogValue Value() {
    switch (static_cast<Tag>(*p++)) {
      case kString:
        return LogValue(Text());
      case kBool:
        return LogValue(Get<bool>());
      case kInt64:
        return LogValue(Get<int64_t>());
      case kUint64:
        return LogValue(Get<uint64_t>());
      case kFloat64:
        return LogValue(Get<double>());
      case kDuration:
        return LogValue(std::chrono::nanoseconds(Get<std::chrono::nanoseconds::rep>()));
      case kTime:
        return LogValue(LogTime(LogTime::duration(Get<LogTime::rep>())));
      case kBytes:
        return LogValue(LogBytes{Text()});
      case kError: {
        std::string types = Text();
        return LogValue(LogErrorValue{std::move(types), Text()});
      }
      case kTextForm:
        return LogValue(LogTextForm{Text()});
      case kOwnText:
        return LogValue(LogOwnText{Text()});
      case kGroup:
        return LogValue(Attrs());
    }
    return LogValue();
  }
  LogRecord Record() {
    LogRecord r;
    r.time = LogTime(LogTime::duration(Get<LogTime::rep>()));
    r.level = static_cast<LogLevel>(Get<int>());
    r.message = Text();
    if (*p++ != 0) r.source = Get<LogSource>();
    r.attrs = Attrs();
    return r;
  }
};

}  // namespace wire

// Records passed to their handlers, in the order given, by a thread of its
// own: the caller only queues its record. The thread lets records gather for
// kGather between rounds; a record at WARN or above (and Flush) cuts that
// short, and its caller waits until it has been handled. Beyond kMaxPending
// queued bytes, callers wait rather than lose records or hold unbounded memory.
class RecordQueue {
 public:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr auto kGather = std::chrono::milliseconds(1);

  RecordQueue() {
    RegisterFlushAtExit();
    FdSinks& all = LiveFdSinks();
    std::lock_guard lock(all.mu);
    all.queues.push_back(this);
  }

  ~RecordQueue() {
    {
      FdSinks& all = LiveFdSinks();
      std::lock_guard lock(all.mu);
      std::erase(all.queues, this);
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Push(const LogHandlerPtr& handler, LogTime at, LogLevel level, std::string_view msg,
            const std::optional<LogSource>& source, std::span<const Attr> attrs) {
    const bool wait = static_cast<int>(level) >= static_cast<int>(LogLevel::Warn);
    thread_local std::string encoded;
    encoded.clear();
    wire::PutRecord(encoded, at, level, msg, source, attrs);  // outside the lock: lazy values may log
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        lock.unlock();  // no thread to be had: the caller handles its own record
        return Handle(*handler, encoded);
      }
    }
    if (std::this_thread::get_id() == thread_.get_id()) {
      lock.unlock();  // a handler that logs: waiting for itself would never end
      return Handle(*handler, encoded);
    }
    done_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    if (handler.get() != last_handler_) {
      handlers_.push_back(handler);
      last_handler_ = handler.get();
    }
    wire::Put<uint32_t>(pending_, static_cast<uint32_t>(handlers_.size() - 1));
    pending_.append(encoded);
    const uint64_t mine = ++pushed_;
    if (wait && !hurry_) {
      hurry_ = true;
      wake_.notify_one();
    }
    if (idle_) {
      idle_ = false;
      wake_.notify_one();
    }
    if (wait) done_.wait(lock, [&] { return handled_ >= mine; });
  }

  // Waits until every record queued so far has been handled, or `deadline`.
  void Flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const uint64_t target = pushed_;
    if (handled_ >= target) return;
    hurry_ = true;
    wake_.notify_one();
    done_.wait_until(lock, deadline, [&] { return handled_ >= target; });
  }

 private:
  static void Handle(const LogHandler& handler, const std::string& encoded) {
    wire::Reader in{encoded.data()};
    handler.Handle(in.Record());
  }

  void Run() {
    std::string batch;
    std::vector<LogHandlerPtr> handlers;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        if (stop_) return;
        idle_ = true;
        wake_.wait(lock, [&] { return !pending_.empty() || stop_; });
        idle_ = false;
        continue;
      }
      batch.swap(pending_);
      handlers.swap(handlers_);
      last_handler_ = nullptr;
      const uint64_t n = pushed_ - handled_;
      hurry_ = false;
      lock.unlock();
      wire::Reader in{batch.data()};
      const char* end = batch.data() + batch.size();
      while (in.p < end) {
        const auto& handler = handlers[in.Get<uint32_t>()];
        LogRecord record = in.Record();
        try {
          handler->Handle(record);
        } catch (...) {
          // As for a caller: a writer's failure is dropped.
        }
      }
      batch.clear();
      if (batch.capacity() > kMaxPending) batch.shrink_to_fit();
      handlers.clear();
      lock.lock();
      handled_ += n;
      done_.notify_all();
      wake_.wait_for(lock, kGather, [&] { return hurry_ || stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // the thread: records queued, hurry, or stop
  std::condition_variable done_;  // callers: records handled
  std::string pending_;           // encoded records, each after its handler's index
  std::vector<LogHandlerPtr> handlers_;
  const LogHandler* last_handler_ = nullptr;  // the last of handlers_
  uint64_t pushed_ = 0;
  uint64_t handled_ = 0;
  bool idle_ = false;   // the thread waits for a first record
  bool hurry_ = false;  // someone waits: no gathering pause
  bool stop_ = false;
  std::thread thread_;
};

// Hands records over to a RecordQueue, which passes them on to `next`.
class HandOverHandler : public LogHandler {
 public:
  HandOverHandler(std::shared_ptr<RecordQueue> queue, LogHandlerPtr next)
      : queue_(std::move(queue)), next_(std::move(next)) {}
  bool Enabled(LogLevel level) const override { return next_->Enabled(level); }
  void Handle(const LogRecord& r) const override { queue_->Push(next_, r.time, r.level, r.message, r.source, r.attrs); }
  // What Logger uses: the record's parts, not yet copied into a record.
  void HandleParts(LogTime at, LogLevel level, std::string_view msg, std::span<const Attr> attrs) const {
    queue_->Push(next_, at, level, msg, std::nullopt, attrs);
  }
  LogHandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    // Lazy values are asked now, on the caller's thread.
    std::string encoded;
    wire::PutAttrs(encoded, attrs);
    wire::Reader in{encoded.data()};
    return std::make_shared<HandOverHandler>(queue_, next_->WithAttrs(in.Attrs()));
  }
  LogHandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<HandOverHandler>(queue_, next_->WithGroup(name));
  }

 private:
  std::shared_ptr<RecordQueue> queue_;
  LogHandlerPtr next_;
};

void FlushAll(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  FdSinks& all = LiveFdSinks();
  std::lock_guard lock(all.mu);
  // Queued records first: they become lines for the descriptors.
  for (RecordQueue* q : all.queues) q->Flush(deadline);
  for (FdSink* s : all.live) s->Flush(deadline);
}

// Bounded: a descriptor nobody reads must not keep the process from ending.
void FlushAtExit() { FlushAll(std::chrono::seconds(5)); }

class DiscardHandler : public LogHandler {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Handle(const LogRecord&) const override {}
  LogHandlerPtr WithAttrs(std::vector<Attr>) const override { return std::make_shared<DiscardHandler>(); }
  LogHandlerPtr WithGroup(std::string_view) const override { return std::make_shared<DiscardHandler>(); }
};

}  // namespace

std::string FormatLogLine(const LogRecord& record) {
  std::string line = FormatWith(record, Preset{});
  StripLineEnds(line);
  return line;
}

LogHandlerPtr NewTextHandler(std::ostream& out, LogLevel min_level) {
  return std::make_shared<TextHandler>(std::make_shared<StreamSink>(out), min_level, Preset{});
}

LogHandlerPtr NewFdTextHandler(int fd, LogLevel min_level) {
  return std::make_shared<TextHandler>(std::make_shared<FdSink>(fd), min_level, Preset{});
}

void FlushLogs() { FlushAll(std::chrono::hours(24)); }

LogHandlerPtr Tee(std::vector<LogHandlerPtr> handlers) { return std::make_shared<TeeHandler>(std::move(handlers)); }

LogHandlerPtr NewSafeHandler(LogHandlerPtr next) { return std::make_shared<SafeHandler>(std::move(next)); }

std::shared_ptr<LogRing> NewLogRing(LogRing::Clock now) {
  return std::shared_ptr<LogRing>(new LogRing(std::move(now)));
}

LogHandlerPtr LogRing::Handler() { return std::make_shared<RingHandler>(shared_from_this(), Preset{}); }

void LogRing::add(LogTime at, std::string line) {
  std::lock_guard lock(mu_);
  entries_.emplace_back(at, std::move(line));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<std::string> LogRing::Excerpt() const {
  std::lock_guard lock(mu_);
  const LogTime cutoff = now_() - std::chrono::hours(1);
  std::vector<std::string> out;
  for (const auto& [at, line] : entries_) {
    if (at > cutoff) out.push_back(line);
  }
  return out;
}

// ---- the logger ----

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

void Logger::Log(LogLevel level, std::string_view msg, std::span<const Attr> attrs) const {
  LogAt(std::chrono::system_clock::now(), level, msg, attrs);
}

void Logger::LogAt(LogTime at, LogLevel level, std::string_view msg, std::span<const Attr> attrs) const {
  if (!h_->Enabled(level)) return;
  try {
    if (const auto* hand_over = dynamic_cast<const HandOverHandler*>(h_.get())) {
      return hand_over->HandleParts(at, level, msg, attrs);
    }
    LogRecord rec;
    rec.time = at;
    rec.level = level;
    rec.message = std::string(msg);
    rec.attrs.assign(attrs.begin(), attrs.end());
    h_->Handle(rec);
  } catch (...) {
    // Logging never stops the caller; a writer's failure is dropped.
  }
}

Logger Logger::With(std::span<const Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(h_->WithAttrs(std::vector<Attr>(attrs.begin(), attrs.end())));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (name.empty()) return *this;
  return Logger(h_->WithGroup(name));
}

namespace {

struct Globals {
  std::mutex mu;
  std::optional<Logger> logger;
  std::shared_ptr<LogRing> ring;
};

Globals& G() {
  static Globals* g = new Globals();  // never destroyed: logging may run during exit
  return *g;
}

}  // namespace

Logger DefaultLogger() {
  Globals& g = G();
  std::lock_guard lock(g.mu);
  if (!g.logger) g.logger = Logger(NewSafeHandler(NewFdTextHandler(STDOUT_FILENO)));
  return *g.logger;
}

void SetDefaultLogger(Logger logger) {
  Globals& g = G();
  std::lock_guard lock(g.mu);
  g.logger = std::move(logger);
}

void LogPlainLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  DefaultLogger().Info(line);
}

namespace {

LogHandlerPtr ProcessChain(std::shared_ptr<LineSink> out, const std::shared_ptr<LogRing>& ring) {
  return NewSafeHandler(std::make_shared<TextAndRingHandler>(std::move(out), LogLevel::Info, ring, Preset{}));
}

}  // namespace

ProcessLogging NewProcessLogging(std::ostream& out) {
  ProcessLogging p;
  p.ring = NewLogRing();
  p.logger = Logger(ProcessChain(std::make_shared<StreamSink>(out), p.ring));
  return p;
}

ProcessLogging NewProcessLoggingFd(int fd) {
  ProcessLogging p;
  p.ring = NewLogRing();
  p.logger = Logger(std::make_shared<HandOverHandler>(std::make_shared<RecordQueue>(),
                                                      ProcessChain(std::make_shared<FdSink>(fd), p.ring)));
  return p;
}

std::shared_ptr<LogRing> ProcessLogRing() {
  Globals& g = G();
  std::lock_guard lock(g.mu);
  return g.ring;
}

void InstallProcessLogging(const ProcessLogging& logging) {
  Globals& g = G();
  std::lock_guard lock(g.mu);
  g.ring = logging.ring;
  g.logger = logging.logger;
}

}  // namespace zorv::platform
