/*
 * Checks the logging library from single formatted lines up to the whole process chain, comparing
 * the text that comes out with expected lines. Format tests build a record at the fixed time kT0
 * and cut off its time prefix; chain tests log through Chain, whose string stream and ring get the
 * same scrubbed records; descriptor tests write into a pipe and read its other end. There a
 * separate thread does the writing, so a WARN record, FlushLogs or the end of the handler has to
 * come before the pipe or the ring is read. The last test replaces the process-wide default logger
 * and leaves a silent one behind.
 */
#include "internal/platform/log/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "internal/platform/text/text.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// sys_days counts in UTC, so this is exactly 10:00 UTC whatever the machine's time zone; the ring
// tests add to and subtract from it.
const LogTime kT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 10h;

// The line the text handler writes for one record, without the time prefix.
std::string Body(const std::string& line) {
  const std::string prefix = "time=" + FormatRFC3339Millis(kT0) + " ";
  // rfind with position 0 can only match at the start, so this is a "starts with" check. It does
  // not stop the test when it fails.
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The min keeps substr from throwing when the line is shorter than the prefix.
  return line.substr(std::min(prefix.size(), line.size()));
}

// Calls FormatLogLine directly, with no SafeHandler in between, so values appear unscrubbed. With
// the defaults each result starts with "level=INFO msg=m".
std::string Format(std::vector<Attr> attrs, std::string msg = "m", LogLevel level = LogLevel::Info) {
  LogRecord r;
  r.time = kT0;
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return Body(FormatLogLine(r));
}

TEST(LogFormat, ValuesAndQuoting) {
  struct Case {
    Attr attr;
    std::string want;
  };
  // Quotes appear for empty text, spaces, "=", quotes, control characters, a no-break space and
  // invalid UTF-8, but not for a lone backslash or a printable accented letter; keys follow the
  // same rule. The no-break space literal is split in two because the "b" of "break" is a hex
  // digit and would join the \xa0 escape. A lazy value that throws becomes text in the line
  // instead of an exception.
  const std::vector<Case> cases = {
      {{"k", "plain"}, "k=plain"},
      {{"k", "two words"}, R"(k="two words")"},
      {{"k", ""}, R"(k="")"},
      {{"k", "a=b"}, R"(k="a=b")"},
      {{"k", R"(say "hi")"}, R"(k="say \"hi\"")"},
      {{"k", "line\nnext"}, R"(k="line\nnext")"},
      {{"k", "tab\there"}, R"(k="tab\there")"},
      {{"k", "caf\xc3\xa9"}, "k=caf\xc3\xa9"},
      {{"k",
        "no\xc2\xa0"
        "break"},
       R"(k="no\u00a0break")"},
      {{"k", "bad\xff"}, R"(k="bad\xff")"},
      {{"k", R"(C:\dir)"}, R"(k=C:\dir)"},
      {{"two words", 1}, R"("two words"=1)"},
      {{"n", -42}, "n=-42"},
      {{"n", uint64_t{18446744073709551615u}}, "n=18446744073709551615"},
      {{"f", 1.5}, "f=1.5"},
      {{"f", 0.1}, "f=0.1"},
      {{"f", 3.0}, "f=3"},
      {{"b", true}, "b=true"},
      {{"b", false}, "b=false"},
      {{"d", 1500ms}, "d=1.5s"},
      {{"d", 2min}, "d=2m0s"},
      {{"t", kT0}, "t=" + FormatRFC3339Millis(kT0)},
      {BytesAttr("raw", "some bytes"), R"(raw="some bytes")"},
      {{"err", Error::Plain("boom failed")}, R"(err="boom failed")"},
      {GroupAttr("g", {{"a", 1}, {"b", "x y"}}), R"(g.a=1 g.b="x y")"},
      {GroupAttr("g", {GroupAttr("h", {{"a", 1}})}), "g.h.a=1"},
      {{"lazy", LogValuer([] { return LogValue(7); })}, "lazy=7"},
      {{"lazy", LogValuer([]() -> LogValue { throw std::runtime_error("no value"); })},
       R"(lazy="lazy log value failed: no value")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format({c.attr}), "level=INFO msg=m " + c.want) << c.want;
  }
}

TEST(LogFormat, LineShape) {
  EXPECT_EQ(Format({{"a", 1}, {"b", "two"}}, "server started"), R"(level=INFO msg="server started" a=1 b=two)");
  // An empty group prints nothing.
  EXPECT_EQ(Format({GroupAttr("g", {}), {"a", 1}}), "level=INFO msg=m a=1");
  // A line feed in the message is escaped, which keeps one record on one line.
  EXPECT_EQ(Format({}, "a\nb"), R"(level=INFO msg="a\nb")");
  EXPECT_EQ(Format({}, ""), R"(level=INFO msg="")");
}

TEST(LogFormat, LevelNames) {
  // A level between two names counts up from the lower one: -1 is 3 above DEBUG (-4), giving
  // DEBUG+3. Below DEBUG there is no lower name, so -6 prints as DEBUG-2.
  const std::vector<std::pair<int, std::string>> cases = {
      {-4, "DEBUG"},   {0, "INFO"},     {4, "WARN"},   {8, "ERROR"},    {2, "INFO+2"},
      {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {5, "WARN+1"}, {12, "ERROR+4"},
  };
  for (const auto& [level, want] : cases) EXPECT_EQ(LevelName(static_cast<LogLevel>(level)), want) << level;
}

// A process chain writing into a string stream, with a ring on a fake clock.
struct Chain {
  std::ostringstream out;
  LogTime now = kT0;
  // The clock reads this object's `now` through the captured pointer, so a Chain must stay where
  // it was built: a copy's ring would still read the first object's time.
  std::shared_ptr<LogRing> ring = NewLogRing([this] { return now; });
  // Declared last because it is built from `out` and `ring`; it is also destroyed first, before
  // the stream its text handler writes to.
  Logger log{NewSafeHandler(Tee({NewTextHandler(out), ring->Handler()}))};

  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The one line written to standard output, without its time.
  std::string Only() const {
    const auto lines = OutLines();
    // This check does not end the function, hence the separate test for an empty list before
    // lines[0] is used.
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    // If " level=" is missing, find gives npos and npos + 1 wraps to 0, so the whole line is
    // returned and shows up in the failed comparison.
    return lines[0].substr(lines[0].find(" level=") + 1);
  }
};

TEST(SafeHandler, MoneyKeysAndScrubbedValues) {
  struct Case {
    Attr attr;
    std::string want;
  };
  // The key decides first: under a money key numbers and texts become [amount], while times,
  // booleans and durations stay readable. Other texts are scrubbed by content. In a group each
  // member is judged by its own key, so payment.amount is masked but payment.note only loses its
  // address. A lazy value is treated like the value it yields.
  const std::vector<Case> cases = {
      {{"amount", 12.5}, "amount=[amount]"},
      {{"Subtotal", "twelve"}, "Subtotal=[amount]"},
      {{"totalCount", 3}, "totalCount=[amount]"},
      {{"priceCents", uint64_t{5}}, "priceCents=[amount]"},
      {{"balanceAsOf", kT0}, "balanceAsOf=" + FormatRFC3339Millis(kT0)},
      {{"price", true}, "price=true"},
      {{"balanceAge", 2s}, "balanceAge=2s"},
      {{"count", 3}, "count=3"},
      {{"user", "ann@example.org"}, "user=[email]"},
      {{"note", "paid $12.00 to bob@example.org"}, R"(note="paid [amount] to [email]")"},
      {{"book", "3f2a9c10-1234-4abc-8def-0123456789ab"}, "book=3f2a9c10-1234-4abc-8def-0123456789ab"},
      {BytesAttr("body", "from 10.1.2.3"), R"(body="from [ip]")"},
      {{"lazy_amount", LogValuer([] { return LogValue(99); })}, "lazy_amount=[amount]"},
      {GroupAttr("payment", {{"amount", 5}, {"note", "to a@b.io"}}),
       R"(payment.amount=[amount] payment.note="to [email]")"},
      {GroupAttr("outer", {GroupAttr("inner", {{"total", 1}})}), "outer.inner.total=[amount]"},
      // The server's own texts are written as they are, whatever they look like.
      {OwnAttr("request_id", "12345678-r7"), "request_id=12345678-r7"},
      {OwnAttr("script", "00023_books.sql"), "script=00023_books.sql"},
      {OwnAttr("route", "/api/accounts/{id}"), "route=/api/accounts/{id}"},
  };
  for (const Case& c : cases) {
    // A new chain for each case, since Only expects exactly one line in the stream.
    Chain ch;
    ch.log.Info("m", {c.attr});
    EXPECT_EQ(ch.Only(), "level=INFO msg=m " + c.want) << c.want;
  }
}

TEST(SafeHandler, ErrorsPrintTypeChainAndScrubbedMessage) {
  static const ErrorCode kErrSend{"send failed", "SendError"};
  Chain ch;
  // Wrap puts "notify: " in front of the message; the type chain is printed separately before
  // both.
  const Error err = Error(kErrSend, "send to ann@example.org failed").Wrap("notify");
  ch.log.Error("mail", {ErrAttr(err)});
  // Takes the type chain from the error itself, so this check fixes the layout and the scrubbing
  // but not the chain's wording; the "SendError: to [email]" line further down pins that for a
  // single error.
  const std::string want = "error=\"" + err.ErrorTypes() + ": notify: send to [email] failed\"";
  EXPECT_EQ(ch.Only(), R"(level=ERROR msg=mail )" + want);
  EXPECT_THAT(ch.out.str(), Not(HasSubstr("ann@example.org")));

  Chain ch2;
  ch2.log.Warn("x", {ErrAttr(std::runtime_error("disk full at /home/ann/x"))});
  EXPECT_THAT(ch2.Only(), HasSubstr(": disk full at [path]\""));
  // Looks only for part of the type name, so a namespace in front of it does not matter.
  EXPECT_THAT(ch2.Only(), HasSubstr("runtime_error"));

  // From a catch block; and no error at all is an empty text, not a crash.
  Chain ch3;
  try {
    throw Error(kErrSend, "to bob@example.org");
  } catch (...) {
    ch3.log.Error("a", {ErrAttr(std::current_exception())});
  }
  ch3.log.Error("b", {ErrAttr(std::exception_ptr())});
  const auto lines = ch3.OutLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" msg=a error=\"SendError: to [email]\""));
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"( msg=b error="")"));
}

TEST(SafeHandler, MessageAndPresetAttributesAreScrubbed) {
  Chain ch;
  // Attributes set before WithGroup stay outside the group: user and balance print without a
  // prefix, while the id given later becomes req.id.
  Logger l = ch.log.With({{"user", "ann@example.org"}, {"balance", 10}}).WithGroup("req");
  l.Info("invite sent to bob@example.org", {{"id", 7}});
  EXPECT_EQ(ch.Only(), R"(level=INFO msg="invite sent to [email]" user=[email] balance=[amount] req.id=7)");
  ASSERT_EQ(ch.ring->Excerpt().size(), 1u);
  // The stream and the ring must hold the same scrubbed text.
  EXPECT_EQ(ch.ring->Excerpt()[0], ch.OutLines()[0]);
}

TEST(LogRing, DebugReachesRingOnlyAndLinesHaveNoLineFeed) {
  Chain ch;
  ch.log.Debug("detail");
  ch.log.Info("line one\nline two");
  const auto ring = ch.ring->Excerpt();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_THAT(ring[0], HasSubstr("level=DEBUG msg=detail"));
  EXPECT_THAT(ring[1], HasSubstr(R"(msg="line one\nline two")"));
  for (const auto& l : ring) EXPECT_EQ(l.find('\n'), std::string::npos);
  const auto out = ch.OutLines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(out[0], HasSubstr("level=INFO"));
  // The stream's line ends in a line feed, which the ring's copies above do not have.
  EXPECT_EQ(ch.out.str().back(), '\n');
}

TEST(LogRing, KeepsNewest200) {
  auto ring = NewLogRing([] { return kT0; });
  for (int i = 1; i <= 201; ++i) ring->add(kT0 - 1s, "line " + std::to_string(i));
  const auto lines = ring->Excerpt();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 201");
}

TEST(LogRing, ExcerptIsTheLastHourByRecordTime) {
  LogTime now = kT0;  // 10:00:00.000
  // Captures `now` by reference, so changing it later moves the cut-off without adding any line.
  auto ring = NewLogRing([&] { return now; });
  ring->add(kT0 - 2h, "old");
  ring->add(kT0 - 1h, "exactly an hour");  // 09:00:00.000 is not after the cut-off
  ring->add(kT0 - 1h + 1ms, "just inside");
  // Added after newer lines though it is older than them, so Excerpt has to check each entry's own
  // time and cannot rely on the entries being sorted.
  ring->add(kT0 - 3h, "late arrival of an old record");
  ring->add(kT0, "now");
  EXPECT_THAT(ring->Excerpt(), ElementsAre("just inside", "now"));
  // The clock is now 10:59:59.999 and the cut-off 09:59:59.999: the line made at 10:00:00.000 is
  // still inside by a millisecond, and the one from 09:00:00.001 has dropped out.
  now = kT0 + 1h - 1ms;
  EXPECT_THAT(ring->Excerpt(), ElementsAre("now"));
}

// A handler that always fails: the next handler still runs and the caller never sees it.
class FailingHandler : public LogHandler {
 public:
  // Mutable because Handle is const.
  mutable int calls = 0;
  bool Enabled(LogLevel) const override { return true; }
  void Handle(const LogRecord&) const override {
    ++calls;
    throw Error::Plain("writer broken");
  }
  LogHandlerPtr WithAttrs(std::vector<Attr>) const override { return nullptr; }
  LogHandlerPtr WithGroup(std::string_view) const override { return nullptr; }
};

TEST(Tee, FailureDoesNotStopLaterHandlersOrTheCaller) {
  auto failing = std::make_shared<FailingHandler>();
  auto ring = NewLogRing();
  Logger l(Tee({failing, ring->Handler()}));
  EXPECT_NO_THROW(l.Info("still logged"));
  EXPECT_EQ(failing->calls, 1);
  ASSERT_EQ(ring->Excerpt().size(), 1u);
  // Called directly, the tee passes the failure on by throwing once its handlers have run; it is
  // the Logger above it that drops the exception.
  EXPECT_THROW(Tee({failing})->Handle(LogRecord{}), Error);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  Chain ch;
  constexpr int kThreads = 8, kPer = 200;
  {
    // The jthreads join at the end of this block, so the output is read only after every thread
    // has finished.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i)
          ch.log.Info("work item", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  const auto lines = ch.OutLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPer));
  for (const auto& l : lines) {
    ASSERT_THAT(l, HasSubstr("level=INFO msg=\"work item\" thread="));
    // 205 is the 5 characters of " pad=" plus 200 of padding; another thread's text mixed into the
    // line would break this ending.
    ASSERT_EQ(l.substr(l.size() - 205), " pad=" + std::string(200, 'x')) << l;
  }
  EXPECT_EQ(ch.ring->Excerpt().size(), LogRing::kCapacity);
}

TEST(LogFormat, FdHandlerWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger l(NewFdTextHandler(fds[1], LogLevel::Warn));
  l.Info("below the minimum");
  l.Warn("disk low", {{"free", 12}});
  // The read loop below ends only when no write end is open. The warning has already been written
  // when its call returns, so closing here loses nothing.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_THAT(got, ::testing::EndsWith(R"( level=WARN msg="disk low" free=12)"
                                       "\n"));
  // One line feed in all: the INFO record was below the handler's minimum and left nothing.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

// Reads a pipe on a thread of its own until its write end is closed.
class PipeReader {
 public:
  // Reading on a separate thread keeps the pipe from filling up; a full pipe would block the log
  // writer while the test waits for it in FlushLogs.
  PipeReader() {
    EXPECT_EQ(pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) got_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeReader() {
    // After All has run the thread is no longer joinable, and the write end must not be closed a
    // second time.
    if (reader_.joinable()) All();
    close(fds_[0]);
  }
  int WriteEnd() const { return fds_[1]; }
  // Everything written, once the write end is closed here.
  std::string All() {
    // Closing comes before joining, because the reader ends only at end of file; the other way
    // round would wait forever. got_ has no lock and may be read only after the join. Call this
    // once, when no handler writes to the pipe any more.
    close(fds_[1]);
    reader_.join();
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string got_;
  std::thread reader_;
};

// What the pipe holds now, without waiting.
std::string ReadAvailable(int fd) {
  // The descriptor must be set to O_NONBLOCK: read then returns -1 on an empty pipe and ends the
  // loop, where a blocking one would hang while the write end is open. What is read is gone from
  // the pipe, so the next call returns only newer text.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(LogFormat, FdHandlerKeepsEveryLineWholeAndInOrderPerThread) {
  PipeReader pipe;
  constexpr int kThreads = 8, kPer = 2000;
  {
    const ProcessLogging p = NewProcessLoggingFd(pipe.WriteEnd());
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i)
          p.logger.Info("work item", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      });
    }
    // Joins the threads first, since FlushLogs covers only records handed over before it is
    // called.
    ts.clear();
    // The ring is filled by the writer thread, which may still be behind.
    FlushLogs();
    EXPECT_EQ(p.ring->Excerpt().size(), LogRing::kCapacity);
    p.logger.Info("last words");
    // The handler goes away here: what is pending is written first.
  }
  const auto lines = Lines(pipe.All());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPer + 1));
  // The next `i` expected from each thread. Lines of different threads may mix in any way, but
  // within one thread they must count up from 0 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    if (l.ends_with("msg=\"last words\"")) continue;
    ASSERT_THAT(l, HasSubstr("level=INFO msg=\"work item\" thread="));
    ASSERT_EQ(l.substr(l.size() - 105), " pad=" + std::string(100, 'x')) << l;
    // The offsets 7 and 3 skip "thread=" and " i="; stoi stops at the space after the number.
    const int t = std::stoi(l.substr(l.find("thread=") + 7));
    const int i = std::stoi(l.substr(l.find(" i=") + 3));
    ASSERT_EQ(i, next[t]) << "lines of one thread keep their order";
    ++next[t];
  }
  EXPECT_THAT(lines.back(), ::testing::EndsWith("msg=\"last words\""));
}

// On a descriptor the process chain hands records to a thread of its own:
// lazy values are still asked on the caller's thread, at the call; a warning
// is written and in the ring by the time its call returns; FlushLogs brings
// the ring up to date too.
TEST(LogFormat, ProcessLoggingOnADescriptorHandsRecordsOver) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  {
    const ProcessLogging p = NewProcessLoggingFd(fds[1]);
    int n = 1;
    const auto caller = std::this_thread::get_id();
    // Yields -1 when asked on any other thread, so n=1 in the line proves both the thread and the
    // moment.
    LogValuer lazy = [&] { return LogValue(std::this_thread::get_id() == caller ? n : -1); };
    // Both lines below show preset=10, although n is 2 by the second record: the preset value is
    // asked once and then kept.
    const Logger with = p.logger.With({{"preset", LogValuer([&] { return LogValue(n * 10); })}});
    with.Info("lazy", {{"n", lazy}, {"money", LogValuer([] { return LogValue(12); })}, {"amount", 5}});
    n = 2;
    with.Warn("mail to someone@example.com failed");
    // No FlushLogs is needed: the warning's return means its line and the INFO line before it are
    // in the pipe.
    auto lines = Lines(ReadAvailable(fds[0]));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("msg=lazy preset=10 n=1 money=12 amount=[amount]"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("level=WARN msg=\"mail to [email] failed\" preset=10"));
    ASSERT_EQ(p.ring->Excerpt().size(), 2u);
    EXPECT_THAT(p.ring->Excerpt()[1], HasSubstr("msg=\"mail to [email] failed\""));
    p.logger.Debug("ring only");
    FlushLogs();
    EXPECT_THAT(p.ring->Excerpt().back(), ::testing::EndsWith("msg=\"ring only\""));
    // The DEBUG record went to the ring but not to the descriptor.
    EXPECT_EQ(ReadAvailable(fds[0]), "");
  }
  close(fds[0]);
  close(fds[1]);
}

// Every kind of value reaches the descriptor's line (through the other
// thread) exactly as the stream chain writes it on the caller's thread.
TEST(LogFormat, ProcessLoggingOnADescriptorWritesWhatTheStreamChainWrites) {
  const std::vector<Attr> attrs = {
      {"s", "plain text"},
      {"mail", "to ann@example.com"},
      BoolAttr("b", true),
      IntAttr("i", -7),
      UintAttr("u", 7),
      FloatAttr("f", 2.5),
      DurationAttr("d", 1500ms),
      TimeAttr("t", kT0),
      BytesAttr("raw", "x\ny"),
      ErrAttr(Error::Plain("open /home/ann/file failed", "OpenError")),
      {"form", LogValue(LogTextForm{"card 4111 1111 1111 1111"})},
      OwnAttr("own", "12345678-r9"),
      GroupAttr("g", {{"amount", 5},
                      {"lazy", LogValuer([] { return LogValue("from a lazy value"); })},
                      GroupAttr("h", {{"a", 1}})}),
      {"total", "12.50"},
  };
  // A named vector because LogAt takes a span, which cannot be made from a braced list of
  // attributes.
  const std::vector<Attr> kv = {{"k", "v"}};
  std::ostringstream stream;
  const ProcessLogging sync = NewProcessLogging(stream);
  // Both chains log at the same fixed time, so their outputs can be compared byte for byte, time
  // prefix included.
  sync.logger.LogAt(kT0, LogLevel::Error, "all kinds", attrs);
  sync.logger.With({{"preset", 1}}).WithGroup("grp").LogAt(kT0, LogLevel::Info, "grouped", kv);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  {
    const ProcessLogging p = NewProcessLoggingFd(fds[1]);
    p.logger.LogAt(kT0, LogLevel::Error, "all kinds", attrs);
    p.logger.With({{"preset", 1}}).WithGroup("grp").LogAt(kT0, LogLevel::Info, "grouped", kv);
    FlushLogs();
    EXPECT_EQ(p.ring->Excerpt(), sync.ring->Excerpt());
  }
  EXPECT_EQ(ReadAvailable(fds[0]), stream.str());
  // Equal outputs could still share a mistake, so a few pieces are also checked against fixed
  // text.
  EXPECT_THAT(stream.str(), HasSubstr("g.lazy=\"from a lazy value\" g.h.a=1"));
  EXPECT_THAT(stream.str(), HasSubstr(" own=12345678-r9 "));
  close(fds[0]);
  close(fds[1]);
}

// A warning is written by the time its call returns (with every line before
// it); FlushLogs does the same for the lines below WARN.
TEST(LogFormat, FdHandlerWritesWarningsAtOnceAndTheRestByFlushLogs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  {
    const Logger l(NewFdTextHandler(fds[1]));
    for (int i = 0; i < 100; ++i) l.Info("queued", {{"i", i}});
    l.Warn("disk low");
    auto lines = Lines(ReadAvailable(fds[0]));
    // The 100 queued lines plus the warning, which comes last.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_THAT(lines[99], ::testing::EndsWith("msg=queued i=99"));
    EXPECT_THAT(lines[100], ::testing::EndsWith("level=WARN msg=\"disk low\""));
    l.Info("after");
    FlushLogs();
    lines = Lines(ReadAvailable(fds[0]));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("msg=after"));
  }
  // The handler does not close its descriptor, so the test does, after the block has destroyed the
  // handler and anything pending has been written.
  close(fds[0]);
  close(fds[1]);
}

TEST(Logger, DefaultIsReplaceable) {
  std::ostringstream out;
  const ProcessLogging p = NewProcessLogging(out);
  InstallProcessLogging(p);
  DefaultLogger().Info("to default", {{"amount", 3}});
  // The line feed at the end of a library's line is left out of the message, as the ring check
  // below shows.
  LogPlainLine("library said hi\n");
  EXPECT_EQ(ProcessLogRing(), p.ring);
  const auto ring = p.ring->Excerpt();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_THAT(ring[0], HasSubstr(R"(msg="to default" amount=[amount])"));
  EXPECT_THAT(ring[1], HasSubstr(R"(level=INFO msg="library said hi")"));
  EXPECT_THAT(out.str(), HasSubstr("library said hi\"\n"));
  // The installed logger writes to `out`, which is destroyed when this test ends, so the default
  // must be replaced before then.
  SetDefaultLogger(Logger());
}

}  // namespace
}  // namespace zorv::platform
