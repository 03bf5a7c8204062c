// The PostgreSQL engine: our own pool of libpq connections. Sessions run in
// UTC with ISO dates; statements are prepared once per connection; batches go
// out in one pipelined exchange, and so does a transaction's BEGIN with its
// first statement; a done context cancels the running statement.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/errors.hpp"
#include "db/core/held.hpp"
#include "db/engine/engine.hpp"
#include "db/engine/pool.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::db {

using platform::Context;
using platform::Date;
using platform::Error;
using platform::RethrowWrapped;
using platform::Timestamp;
using platform::Uuid;
namespace {

using db::Arg;
using db::Value;
using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(50);

// A statement prepared on a connection: its name there and the types the
// server gave its parameters.
struct Prepared {
  std::string name;
  std::vector<Oid> types;
};

struct Conn {
  PGconn* pg = nullptr;
  std::unordered_map<std::string, Prepared, pool::StringHash, std::equal_to<>> prepared;  // by text
  int next_id = 0;
  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();
  bool broken = false;
  // A transaction begun and not yet sent: its BEGIN goes out with its first
  // statement, in one exchange (one round trip fewer for every transaction).
  const char* begin_pending = nullptr;
  // The results of such an exchange are being read: a sync follows them.
  bool pipelined = false;

  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The failure libpq reports on the connection; a connection it has lost (or
// never made) means the database cannot be reached.
Error ConnError(Conn& c, std::string_view what) {
  const bool lost = PQstatus(c.pg) != CONNECTION_OK;
  c.broken = c.broken || lost;
  std::string msg = PQerrorMessage(c.pg);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Error(lost ? db::ErrUnreachable : db::ErrDatabase, what.empty() ? msg : fmt::format("{}: {}", what, msg));
}

Error ContextError(const Context& ctx) {
  bool deadline = !ctx.Cancelled();
  return db::MakeEngineError({db::ErrorKind::Cancelled, "", 0, ""},
                             deadline ? "context deadline exceeded" : "context canceled", deadline);
}

// The failure of a result, sorted by its SQLSTATE.
Error ResultError(PGresult* r, const Context& ctx, bool cancel_sent) {
  auto field = [&](int code) -> std::string {
    const char* v = PQresultErrorField(r, code);
    return v ? v : "";
  };
  std::string state = field(PG_DIAG_SQLSTATE);
  std::string severity = field(PG_DIAG_SEVERITY);
  std::string primary = field(PG_DIAG_MESSAGE_PRIMARY);
  if (primary.empty()) primary = PQresultErrorMessage(r);
  db::EngineFailure info{db::KindFromSQLState(state), state, 0, field(PG_DIAG_CONSTRAINT_NAME)};
  bool deadline = false;
  if (info.kind == db::ErrorKind::Cancelled) {
    // Only our own cancel request means the caller's context ended it; a
    // server-side statement_timeout (the same SQLSTATE) is a failure.
    if (cancel_sent) {
      deadline = !ctx.Cancelled();
    } else {
      info.kind = db::ErrorKind::Other;
    }
  }
  std::string msg = fmt::format("{}: {} (SQLSTATE {})", severity.empty() ? "ERROR" : severity, primary, state);
  return db::MakeEngineError(std::move(info), std::move(msg), deadline);
}

// How long a statement may go on after its cancel request before the
// connection is given up (a server that does not answer at all).
constexpr auto kCancelGrace = std::chrono::seconds(2);
// Cancel requests in flight at once; past that a statement is only given up.
constexpr int kMaxCancelsInFlight = 4;
std::atomic<int> cancels_in_flight{0};

// Asks the server to cancel the connection's statement. The request is a
// connection of its own that a hung server never completes, so it runs on a
// thread of its own that nobody waits for.
void SendCancel(Conn& c) {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    --cancels_in_flight;
    return;
  }
  PGcancel* cn = PQgetCancel(c.pg);
  if (!cn) {
    --cancels_in_flight;
    return;
  }
  try {
    std::thread([cn] {
      char buf[256];
      PQcancel(cn, buf, sizeof buf);
      PQfreeCancel(cn);
      --cancels_in_flight;
    }).detach();
  } catch (...) {
    PQfreeCancel(cn);
    --cancels_in_flight;
  }
}

// Waits until the connection can hand out a result without blocking. While
// waiting, a done context sends one cancel request to the server; when the
// server has not answered kCancelGrace later, the connection is given up.
// A connection that was sent a cancel request is not used again: the request
// travels on a connection of its own and may reach the server only after
// this statement ended, and would then cancel whatever the connection runs
// next (another caller's statement, once back in the pool).
void WaitReady(Conn& c, const Context& ctx, bool& cancel_sent) {
  std::optional<Clock::time_point> give_up;
  while (PQisBusy(c.pg)) {
    if (ctx.Done() && !give_up) {
      if (!cancel_sent) SendCancel(c);
      cancel_sent = true;
      c.broken = true;
      give_up = Clock::now() + kCancelGrace;
    }
    if (give_up && Clock::now() >= *give_up) {
      c.broken = true;
      throw ContextError(ctx);
    }
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    int timeout = static_cast<int>(kPollSlice.count());
    if (!cancel_sent) {
      if (auto rem = ctx.Remaining()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, timeout));
      }
    }
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0 && errno != EINTR) {
      c.broken = true;
      throw Error(db::ErrDatabase, fmt::format("poll: {}", std::strerror(errno)));
    }
    if (rc > 0) {
      if (!PQconsumeInput(c.pg)) throw ConnError(c, "");
      if (!cancel_sent) ctx.Renew();  // the server is answering
    }
  }
}

// Writes out everything queued (the connection is non-blocking while a batch is sent).
void Flush(Conn& c, const Context& ctx) {
  for (;;) {
    int rc = PQflush(c.pg);
    if (rc == 0) return;
    if (rc < 0) throw ConnError(c, "send");
    pollfd p{PQsocket(c.pg), POLLIN | POLLOUT, 0};
    int prc = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (prc < 0 && errno != EINTR) {
      c.broken = true;
      throw Error(db::ErrDatabase, fmt::format("poll: {}", std::strerror(errno)));
    }
    // Read what the server sends meanwhile so it never blocks on a full pipe.
    if (prc > 0 && (p.revents & POLLIN) && !PQconsumeInput(c.pg)) throw ConnError(c, "");
    if (prc > 0) ctx.Renew();  // the server takes what is sent, or answers
    if (ctx.Done()) {
      c.broken = true;  // the exchange cannot be finished cleanly
      throw ContextError(ctx);
    }
  }
}

// Collects the results of one query (up to the null that ends it). Returns
// the last result; the caller checks its status.
Result TakeResults(Conn& c, const Context& ctx, bool& cancel_sent) {
  Result last;
  for (;;) {
    WaitReady(c, ctx, cancel_sent);
    PGresult* r = PQgetResult(c.pg);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    // Keep the first failure; otherwise the latest result.
    if (!last || PQresultStatus(last.get()) != PGRES_FATAL_ERROR) {
      last.reset(r);
    } else {
      PQclear(r);
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      c.broken = true;
      throw Error(db::ErrDatabase, "COPY is not supported");
    }
  }
  if (PQstatus(c.pg) != CONNECTION_OK) throw ConnError(c, "");
  if (!last) throw Error(db::ErrDatabase, "no result from the server");
  return last;
}

void CheckResult(PGresult* r, const Context& ctx, bool cancel_sent) {
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
    case PGRES_SINGLE_TUPLE:
      return;
    default:
      throw ResultError(r, ctx, cancel_sent);
  }
}

// Runs a plain text (no parameters) through the simple protocol.
Result Simple(Conn& c, const Context& ctx, const char* sql) {
  if (!PQsendQuery(c.pg, sql)) throw ConnError(c, "");
  bool cancel_sent = false;
  Result r = TakeResults(c, ctx, cancel_sent);
  CheckResult(r.get(), ctx, cancel_sent);
  return r;
}

// The server's type ids of the arrays that go out in binary form.
constexpr Oid kInt8Array = 1016;
constexpr Oid kTextArray = 1009;
constexpr Oid kUUIDArray = 2951;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kUUID = 2950;

void AppendWord(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// A list in the server's binary array form when the statement's parameter
// has the list's own element type: the server then copies the elements
// instead of parsing them from text (a set-based write sends tens of
// thousands). Empty when the list goes out as text.
std::optional<std::string> BinaryArray(const Value& v, Oid type) {
  auto write = [](Oid element, size_t n, size_t bytes, auto&& each) {
    std::string out;
    out.reserve(20 + n * 4 + bytes);
    AppendWord(out, n == 0 ? 0 : 1);  // dimensions
    AppendWord(out, 0);               // no nulls
    AppendWord(out, element);
    if (n > 0) {
      AppendWord(out, static_cast<uint32_t>(n));
      AppendWord(out, 1);  // lower bound
    }
    each(out);
    return out;
  };
  if (auto* p = std::get_if<std::span<const Uuid>>(&v); p && type == kUUIDArray) {
    return write(kUUID, p->size(), p->size() * 16, [&](std::string& out) {
      for (const auto& u : *p) {
        AppendWord(out, 16);
        out.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
      }
    });
  }
  if (auto* p = std::get_if<std::span<const int64_t>>(&v); p && type == kInt8Array) {
    return write(kInt8, p->size(), p->size() * 8, [&](std::string& out) {
      for (int64_t i : *p) {
        AppendWord(out, 8);
        const auto u = static_cast<uint64_t>(i);
        AppendWord(out, static_cast<uint32_t>(u >> 32));
        AppendWord(out, static_cast<uint32_t>(u));
      }
    });
  }
  if (auto* p = std::get_if<std::span<const std::string>>(&v); p && type == kTextArray) {
    size_t bytes = 0;
    for (const auto& e : *p) bytes += e.size();
    return write(kText, p->size(), bytes, [&](std::string& out) {
      for (const auto& e : *p) {
        AppendWord(out, static_cast<uint32_t>(e.size()));
        out.append(e);
      }
    });
  }
  return std::nullopt;
}

// Parameter texts and formats for one execution.
struct Params {
  std::vector<std::string> owned;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  // `types`: the server's types of the statement's parameters (may be short).
  Params(std::span<const Arg> args, std::span<const Oid> types) {
    owned.reserve(args.size());
    values.resize(args.size());
    lengths.resize(args.size());
    formats.resize(args.size());
    std::vector<int> own_index(args.size(), -1);
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i].value;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, db::Null>) {
              values[i] = nullptr;
            } else if constexpr (std::is_same_v<T, bool>) {
              values[i] = x ? "t" : "f";
              lengths[i] = 1;
            } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
              values[i] = x.empty() ? "" : reinterpret_cast<const char*>(x.data());
              lengths[i] = static_cast<int>(x.size());
              formats[i] = 1;
            } else {
              std::string t;
              if constexpr (std::is_same_v<T, std::string_view>) {
                // Text parameters go out in text form, which must end with a
                // zero byte: the copy has one. The server types them from the
                // statement (text, jsonb, uuid, ...).
                t = std::string(x);
              } else if constexpr (std::is_same_v<T, int64_t>) {
                t = std::to_string(x);
              } else if constexpr (std::is_same_v<T, double>) {
                t = fmt::format("{}", x);
              } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, Date>) {
                t = x.String();
              } else if constexpr (std::is_same_v<T, Timestamp>) {
                t = db::PgTimeText(x);
              } else if (auto binary = BinaryArray(v, i < types.size() ? types[i] : 0)) {
                t = std::move(*binary);
                formats[i] = 1;
              } else {
                t = db::PgArrayText(v);
              }
              own_index[i] = static_cast<int>(owned.size());
              owned.push_back(std::move(t));
            }
          },
          v);
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (own_index[i] >= 0) {
        values[i] = owned[own_index[i]].c_str();
        lengths[i] = static_cast<int>(owned[own_index[i]].size());
      }
    }
  }
};

// The statement as prepared on this connection, preparing it first when
// needed (with the types the server chose for its parameters).
const Prepared& Prepare(Conn& c, const Context& ctx, const db::Statement& st) {
  if (auto it = c.prepared.find(st.Text()); it != c.prepared.end()) return it->second;
  Prepared made{fmt::format("zorv_{}", c.next_id++), {}};
  std::string text(st.Text());
  if (!PQsendPrepare(c.pg, made.name.c_str(), text.c_str(), 0, nullptr)) throw ConnError(c, "");
  bool cancel_sent = false;
  Result r = TakeResults(c, ctx, cancel_sent);
  CheckResult(r.get(), ctx, cancel_sent);
  if (!PQsendDescribePrepared(c.pg, made.name.c_str())) throw ConnError(c, "");
  Result d = TakeResults(c, ctx, cancel_sent);
  CheckResult(d.get(), ctx, cancel_sent);
  made.types.resize(static_cast<size_t>(std::max(0, PQnparams(d.get()))));
  for (size_t i = 0; i < made.types.size(); ++i) made.types[i] = PQparamtype(d.get(), static_cast<int>(i));
  return c.prepared.emplace(std::move(text), std::move(made)).first->second;
}

// Queues a transaction's pending BEGIN on a connection in pipeline mode
// (with a sync of its own when `sync`); false when there is none.
bool QueueBegin(Conn& c, bool sync) {
  const char* begin = std::exchange(c.begin_pending, nullptr);
  if (!begin) return false;
  if (!PQsendQueryParams(c.pg, begin, 0, nullptr, nullptr, nullptr, nullptr, 0) || (sync && !PQpipelineSync(c.pg))) {
    c.broken = true;
    throw ConnError(c, "queue begin");
  }
  return true;
}

// Reads the answer of the BEGIN QueueBegin queued (and its sync, when it
// has one). Its end shows only once the next statement answers: a cancel
// request sent meanwhile is that statement's, and is noted in
// `cancel_sent` for the reading of its answer. A failure gives the
// connection up.
void TakeBegin(Conn& c, const Context& ctx, bool sync, bool& cancel_sent) {
  try {
    Result r = TakeResults(c, ctx, cancel_sent);
    CheckResult(r.get(), ctx, cancel_sent);
    if (!sync) return;
    WaitReady(c, ctx, cancel_sent);
    Result done(PQgetResult(c.pg));
    if (!done || PQresultStatus(done.get()) != PGRES_PIPELINE_SYNC) {
      throw Error(db::ErrDatabase, "begin: results out of step with the exchange");
    }
  } catch (...) {
    c.broken = true;
    throw;
  }
}

// Sends a transaction's pending BEGIN and its first statement in one
// pipelined exchange, and reads the BEGIN's answer; the caller reads the
// statement's as it would alone (with the same `cancel_sent`), then ends the
// exchange (EndExchange). A failure on the way gives the connection up.
void SendWithBegin(Conn& c, const Context& ctx, const Prepared& prepared, const Params& p, int n, bool& cancel_sent) {
  try {
    if (PQsetnonblocking(c.pg, 1) != 0 || !PQenterPipelineMode(c.pg)) throw ConnError(c, "enter pipeline mode");
    c.pipelined = true;
    QueueBegin(c, false);
    if (!PQsendQueryPrepared(c.pg, prepared.name.c_str(), n, p.values.data(), p.lengths.data(), p.formats.data(), 0) ||
        !PQpipelineSync(c.pg)) {
      throw ConnError(c, "queue statement");
    }
    Flush(c, ctx);
  } catch (...) {
    c.broken = true;
    throw;
  }
  TakeBegin(c, ctx, false, cancel_sent);
}

// Ends the exchange SendWithBegin began, once the statement's results are
// read: its sync, then the connection back to plain, blocking use.
void EndExchange(Conn& c, const Context& ctx) {
  if (!c.pipelined) return;
  bool cancel_sent = false;
  WaitReady(c, ctx, cancel_sent);
  Result sync(PQgetResult(c.pg));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(c.pg) ||
      PQsetnonblocking(c.pg, 0) != 0) {
    c.broken = true;
    throw Error(db::ErrDatabase, "statement: results out of step with the exchange");
  }
  c.pipelined = false;
}

// A statement's exchange left unfinished (a failure while its results were
// read) gives the connection up.
class ExchangeGuard {
 public:
  explicit ExchangeGuard(Conn& c) : c_(c) {}
  ~ExchangeGuard() {
    if (c_.pipelined) c_.broken = true;
  }

 private:
  Conn& c_;
};

// Sends the statement with its arguments (preparing it first when needed),
// with the transaction's BEGIN when that is still to go out (`cancel_sent`:
// as WaitReady keeps it, for the reading of the statement's answer).
void Send(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args, bool& cancel_sent) {
  ctx.Check();
  const Prepared& prepared = Prepare(c, ctx, st);
  ctx.Check();  // a context that ended while preparing does not run the statement
  Params p(args, prepared.types);
  if (c.begin_pending) return SendWithBegin(c, ctx, prepared, p, static_cast<int>(args.size()), cancel_sent);
  if (!PQsendQueryPrepared(c.pg, prepared.name.c_str(), static_cast<int>(args.size()), p.values.data(),
                           p.lengths.data(), p.formats.data(), 0)) {
    throw ConnError(c, "");
  }
}

Result Execute(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args) {
  ExchangeGuard guard(c);
  bool cancel_sent = false;
  Send(c, ctx, st, args, cancel_sent);
  Result r = TakeResults(c, ctx, cancel_sent);
  EndExchange(c, ctx);
  CheckResult(r.get(), ctx, cancel_sent);
  return r;
}

int64_t Affected(PGresult* r) {
  const char* t = PQcmdTuples(r);
  int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

int HexVal(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

class Reader final : public db::RowReader {
 public:
  Reader(PGresult* r, int row) : r_(r), row_(row) {}
  void SetRow(int row) { row_ = row; }
  int Columns() const override { return PQnfields(r_); }
  std::string_view ColumnName(int i) const override { return PQfname(r_, i); }
  bool IsNull(int i) const override { return PQgetisnull(r_, row_, i) != 0; }
  bool GetBool(int i) const override {
    auto t = GetText(i);
    if (t == "t") return true;
    if (t == "f") return false;
    Fail(i, "not a boolean");
  }
  int64_t GetInt64(int i) const override {
    auto t = GetText(i);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) Fail(i, "not a 64-bit integer");
    return v;
  }
  double GetDouble(int i) const override {
    std::string t(GetText(i));
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) Fail(i, "not a number");
    return d;
  }
  std::string_view GetText(int i) const override {
    return {PQgetvalue(r_, row_, i), static_cast<size_t>(PQgetlength(r_, row_, i))};
  }
  db::Bytes GetBytes(int i) const override {
    auto t = GetText(i);
    if (!t.starts_with("\\x") || t.size() % 2 != 0) Fail(i, "not a bytea in hex form");
    db::Bytes out((t.size() - 2) / 2);
    for (size_t k = 0; k < out.size(); ++k) {
      int hi = HexVal(t[2 + 2 * k]), lo = HexVal(t[3 + 2 * k]);
      if (hi < 0 || lo < 0) Fail(i, "not a bytea in hex form");
      out[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
  }
  Uuid GetUuid(int i) const override {
    auto u = Uuid::Parse(GetText(i));
    if (!u) Fail(i, "not a UUID");
    return *u;
  }
  Date GetDate(int i) const override {
    auto d = Date::ParseStored(GetText(i));
    if (!d) Fail(i, "not a finite date");
    return *d;
  }
  Timestamp GetTimestamp(int i) const override {
    auto t = db::ParseTimeText(GetText(i));
    if (!t) Fail(i, "not a finite time stamp");
    return *t;
  }

 private:
  [[noreturn]] void Fail(int i, std::string_view what) const {
    throw Error(db::ErrDatabase, fmt::format("scan column \"{}\": {}", ColumnName(i), what));
  }
  PGresult* r_;
  int row_;
};

int64_t ConnExec(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args) {
  Result r = Execute(c, ctx, st, args);
  return Affected(r.get());
}

// The rows are taken one at a time as they arrive, so that a large answer is
// never held whole in memory beside what the caller makes of it. The
// connection is always read to the end of the answer, also when the caller
// wants no more rows or fails on one (its failure is then passed on).
void ConnQuery(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args,
               db::FunctionRef<bool(db::RowReader&)> row) {
  ExchangeGuard guard(c);
  bool cancel_sent = false;
  Send(c, ctx, st, args, cancel_sent);
  // Without single-row mode the answer comes whole and is read below all the same.
  (void)PQsetSingleRowMode(c.pg);
  bool wanted = true;
  std::exception_ptr caller_failure;
  Result failure;
  auto rows = [&](PGresult* r) {
    Reader reader(r, 0);
    const int n = PQntuples(r);
    for (int i = 0; i < n && wanted; ++i) {
      reader.SetRow(i);
      try {
        wanted = row(reader);
      } catch (...) {
        caller_failure = std::current_exception();
        wanted = false;
      }
    }
  };
  for (;;) {
    WaitReady(c, ctx, cancel_sent);
    Result r(PQgetResult(c.pg));
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        if (wanted && !failure) rows(r.get());
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        c.broken = true;
        throw Error(db::ErrDatabase, "COPY is not supported");
      default:
        if (!failure) failure = std::move(r);  // the first failure counts
        break;
    }
  }
  if (PQstatus(c.pg) != CONNECTION_OK) throw ConnError(c, "");
  EndExchange(c, ctx);
  if (failure) throw ResultError(failure.get(), ctx, cancel_sent);
  if (caller_failure) std::rethrow_exception(caller_failure);
}

// Leaves pipeline mode and blocking off again on every way out of a batch.
class PipelineGuard {
 public:
  explicit PipelineGuard(Conn& c) : c_(c) {}
  ~PipelineGuard() {
    if (PQpipelineStatus(c_.pg) != PQ_PIPELINE_OFF && !PQexitPipelineMode(c_.pg)) c_.broken = true;
    PQsetnonblocking(c_.pg, 0);
  }

 private:
  Conn& c_;
};

void ConnBatch(Conn& c, const Context& ctx, const db::Statement& st, std::span<const std::vector<Arg>> elements,
               db::FunctionRef<void(size_t, db::RowReader*, const Error*)> outcome) {
  if (elements.empty()) return;
  ctx.Check();
  const Prepared& prepared = Prepare(c, ctx, st);
  ctx.Check();
  bool cancelled = false;  // a cancel request went out (which gives the connection up)
  {
    PipelineGuard guard(c);
    if (PQsetnonblocking(c.pg, 1) != 0 || !PQenterPipelineMode(c.pg)) throw ConnError(c, "enter pipeline mode");
    // The transaction's pending BEGIN goes first.
    const bool begin = QueueBegin(c, true);
    // Each element is followed by a sync of its own, so it succeeds or fails
    // on its own (inside a transaction a failure still aborts the transaction).
    for (const auto& el : elements) {
      Params p(el, prepared.types);
      if (!PQsendQueryPrepared(c.pg, prepared.name.c_str(), static_cast<int>(el.size()), p.values.data(),
                               p.lengths.data(), p.formats.data(), 0) ||
          !PQpipelineSync(c.pg)) {
        c.broken = true;
        throw ConnError(c, "queue batch element");
      }
    }
    Flush(c, ctx);
    bool cancel_sent = false;
    if (begin) TakeBegin(c, ctx, true, cancel_sent);
    for (size_t i = 0; i < elements.size(); ++i) {
      cancelled = cancelled || cancel_sent;
      cancel_sent = false;  // each element still running when the context ends gets its own cancel request
      Result res;
      Result first_error;
      // The element's results up to the null that ends them.
      for (;;) {
        WaitReady(c, ctx, cancel_sent);
        PGresult* r = PQgetResult(c.pg);
        if (!r) break;
        if (PQresultStatus(r) == PGRES_FATAL_ERROR && !first_error) {
          first_error.reset(r);
        } else if (!res) {
          res.reset(r);
        } else {
          PQclear(r);
        }
      }
      // Then its sync.
      WaitReady(c, ctx, cancel_sent);
      Result sync(PQgetResult(c.pg));
      if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
        c.broken = true;
        throw Error(db::ErrDatabase, "batch: results out of step with the queued statements");
      }
      if (PQstatus(c.pg) != CONNECTION_OK) throw ConnError(c, "");
      if (first_error) {
        Error e = ResultError(first_error.get(), ctx, cancel_sent);
        outcome(i, nullptr, &e);
      } else if (!res) {
        Error e(db::ErrDatabase, "batch: no result for an element");
        outcome(i, nullptr, &e);
      } else if (PQresultStatus(res.get()) == PGRES_PIPELINE_ABORTED) {
        Error e(db::ErrDatabase, "batch: element not run after an earlier failure");
        outcome(i, nullptr, &e);
      } else if (st.GetKind() == db::Kind::BatchOne && PQntuples(res.get()) > 0) {
        Reader reader(res.get(), 0);
        outcome(i, &reader, nullptr);
      } else {
        outcome(i, nullptr, nullptr);
      }
    }
    cancelled = cancelled || cancel_sent;
  }
  if (c.broken && !cancelled) throw Error(db::ErrDatabase, "batch: could not leave pipeline mode");
}

// The connect_timeout of the connection string (or of PGCONNECT_TIMEOUT), in
// seconds; 0 when none. Like libpq, a positive value below 2 counts as 2.
int ConnectTimeoutSeconds(PGconn* pg) {
  int secs = 0;
  if (PQconninfoOption* opts = PQconninfo(pg)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val) {
        std::string_view v = o->val;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
        if (ec != std::errc() || p != v.data() + v.size()) secs = 0;
      }
    }
    PQconninfoFree(opts);
  }
  return secs <= 0 ? 0 : std::max(secs, 2);
}

// Opens a connection under ctx, then sets the session up. The connection is
// made without blocking, so the connection string's connect_timeout is
// enforced here (libpq applies it only when it blocks itself).
std::unique_ptr<Conn> Connect(const std::string& conninfo, const Context& ctx) {
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectStart(conninfo.c_str());
  if (!c->pg) throw Error(db::ErrDatabase, "out of memory opening a connection");
  if (PQstatus(c->pg) == CONNECTION_BAD) throw ConnError(*c, "connect");
  std::optional<Clock::time_point> give_up;
  if (int secs = ConnectTimeoutSeconds(c->pg); secs > 0) give_up = Clock::now() + std::chrono::seconds(secs);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) throw ConnError(*c, "connect");
    if (ctx.Done()) throw ContextError(ctx);
    if (give_up && Clock::now() >= *give_up) throw Error(db::ErrUnreachable, "connect: timeout expired");
    pollfd p{PQsocket(c->pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int rc = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (rc < 0 && errno != EINTR) throw Error(db::ErrDatabase, fmt::format("poll: {}", std::strerror(errno)));
    if (rc == 0) continue;
    st = PQconnectPoll(c->pg);
  }
  // Server notices (such as "table does not exist, skipping") would go to
  // standard error past the process log; they carry nothing the server acts on.
  PQsetNoticeProcessor(
      c->pg, [](void*, const char*) {}, nullptr);
  Simple(*c, ctx,
         "SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, YMD'; SET bytea_output = 'hex'; "
         "SET extra_float_digits = 3");
  return c;
}

// True when an idle connection still looks usable: no hang-up or error
// waiting on its socket (a restarted server closes it).
bool StillAlive(Conn& c) {
  if (c.broken || PQstatus(c.pg) != CONNECTION_OK) return false;
  // A terminated session first reports itself, then closes: read until the
  // socket has nothing more to say.
  for (int i = 0; i < 8; ++i) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc == 0) break;
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)) || !PQconsumeInput(c.pg)) return false;
    while (PGnotify* n = PQnotifies(c.pg)) PQfreemem(n);
    if (PQstatus(c.pg) != CONNECTION_OK) return false;
  }
  return PQstatus(c.pg) == CONNECTION_OK && !PQisBusy(c.pg);
}

// A server at its connection limit refuses newcomers but serves those it
// has: after a refused connection, for kRefusalMemory, a call waits for one
// of the pool's own connections rather than asking for another, the pool's
// `refused_wait` at most (then the refusal stands), and not at all once the
// pool holds none.
constexpr auto kRefusalMemory = std::chrono::seconds(1);

}  // namespace

struct PgPool::Impl {
  PgPoolConfig cfg;
  [[nodiscard]] std::chrono::milliseconds CallTimeout() const { return cfg.call_timeout; }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;  // most recently used at the back
  int open = 0;
  bool closed = false;
  int64_t acquired = 0;
  int64_t waited = 0;
  std::atomic<int64_t> wait_ns{0};
  std::optional<Clock::time_point> refused_at;  // the latest refused connection
  // Whether the latest call found the database away: each change is logged
  // once, so a database that is away costs two lines, not one a request.
  std::atomic<bool> unreachable{false};

  void Answered() {
    if (unreachable.load(std::memory_order_relaxed) && unreachable.exchange(false)) {
      platform::DefaultLogger().Info("database reachable again");
    }
  }

  // Inside the handler of a call's failure: rethrows it, a call that ran out
  // of its limit while its caller still waits as the database not answering.
  [[noreturn]] void Failed(const Context& caller, const Context& call) {
    std::optional<Error> stalled;
    try {
      throw;
    } catch (const Error& e) {
      if (!caller.Done() && call.Done() && (e.Is(platform::ErrDeadlineExceeded) || e.Is(platform::ErrCanceled))) {
        stalled = Error(db::ErrUnreachable, fmt::format("no answer from the database within {}",
                                                        platform::FormatDuration(cfg.call_timeout)));
      } else {
        if (e.Is(db::ErrUnreachable) || e.Is(platform::ErrCommitUnconfirmed)) NoteAway(e);
        throw;
      }
    }
    NoteAway(*stalled);
    throw *stalled;
  }

  void NoteAway(const Error& e) {
    if (!unreachable.exchange(true)) platform::DefaultLogger().Warn("database unreachable", {platform::ErrAttr(e)});
  }

  std::unique_ptr<Conn> Acquire(const Context& ctx) {
    std::unique_lock lock(mu);
    ++acquired;
    // Time spent waiting for a connection to come back, counted once one is
    // taken (or the wait given up).
    std::optional<Clock::time_point> waiting_since;
    struct Waited {
      std::atomic<int64_t>& total;
      std::optional<Clock::time_point>& since;
      ~Waited() {
        if (since) total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *since).count();
      }
    } note{wait_ns, waiting_since};
    std::optional<Error> refusal;  // this call's own refused connection
    std::optional<Clock::time_point> refused_wait_ends;
    for (;;) {
      if (closed) throw Error(db::ErrDatabase, "closed pool");
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        auto now = Clock::now();
        bool fresh = now - c->created < cfg.max_conn_lifetime;
        bool ok = fresh && StillAlive(*c);
        if (ok) return c;
        --open;  // replaced below or by the next caller
        lock.unlock();
        c.reset();
        lock.lock();
        cv.notify_one();
      }
      const auto now = Clock::now();
      const bool refusing = open > 0 && refused_at && now - *refused_at < kRefusalMemory;
      if (open < cfg.max_conns && !refusing) {
        ++open;
        lock.unlock();
        try {
          auto c = Connect(cfg.conninfo, ctx);
          lock.lock();
          refused_at.reset();
          return c;
        } catch (const Error& e) {
          if (!lock.owns_lock()) lock.lock();
          --open;
          cv.notify_one();
          if (!e.Is(db::ErrUnreachable) || open == 0) throw;
          refused_at = Clock::now();
          refusal = e;
          continue;
        } catch (...) {
          if (!lock.owns_lock()) lock.lock();
          --open;
          cv.notify_one();
          throw;
        }
      }
      if (refusing) {
        if (!refused_wait_ends) refused_wait_ends = now + cfg.refused_wait;
        if (now >= *refused_wait_ends) {
          // It serves the pool's connections but takes no more: it is at
          // its limit (max_connections).
          Error refused =
              refusal ? *refusal : Error(db::ErrUnreachable, "connect: the database refuses new connections");
          throw Error::Join(refused.Message(), {Error(platform::ErrDatabaseRefusesConnections), refused});
        }
      }
      if (ctx.Done()) throw ContextError(ctx);
      if (!waiting_since) {
        waiting_since = Clock::now();
        ++waited;
      }
      cv.wait_for(lock, kPollSlice);
    }
  }

  // Takes out the connections idle too long (the least recently used sit at
  // the front), keeping pool_min_conns open; the caller closes them. Under `mu`.
  std::vector<std::unique_ptr<Conn>> TakeStale() {
    std::vector<std::unique_ptr<Conn>> out;
    const auto now = Clock::now();
    while (!idle.empty() && open > cfg.min_conns && now - idle.front()->last_used > cfg.max_conn_idle_time) {
      out.push_back(std::move(idle.front()));
      idle.pop_front();
      --open;
    }
    return out;
  }

  void Release(std::unique_ptr<Conn> c) {
    bool reusable = c && !c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE &&
                    Clock::now() - c->created < cfg.max_conn_lifetime;
    std::unique_ptr<Conn> drop;
    std::vector<std::unique_ptr<Conn>> stale;
    {
      std::lock_guard lock(mu);
      if (reusable && !closed) {
        c->last_used = Clock::now();
        idle.push_back(std::move(c));
        stale = TakeStale();
      } else {
        drop = std::move(c);
        --open;
      }
    }
    cv.notify_one();
  }
};

namespace {

// How many times the call limit a COMMIT is waited for.
constexpr int kCommitPatience = 3;

struct PgEngine {
  using Conn = db::Conn;
  using Pool = PgPool::Impl;
  static constexpr db::Engine kEngine = db::Engine::Postgres;
  static constexpr auto Exec = &ConnExec;
  static constexpr auto Query = &ConnQuery;
  static constexpr auto Batch = &ConnBatch;
  // The BEGIN goes out with the transaction's first statement.
  static void Begin(Conn& c, const Context&) { c.begin_pending = "BEGIN"; }
  static void BeginRead(Conn& c, const Context&) {
    c.begin_pending = "BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";
  }
  // A COMMIT sent is waited for longer than other statements: once it is on
  // its way the server may store the change whether or not its answer comes
  // back, so a commit given up is reported as unconfirmed, never as failed.
  static void Commit(Conn& c, std::chrono::milliseconds limit) {
    // A transaction that ran no statement never began on the server.
    if (std::exchange(c.begin_pending, nullptr)) return;
    if (!PQsendQuery(c.pg, "COMMIT")) throw ConnError(c, "commit");
    const Context ctx = pool::CallContext(Context::Background(), limit * kCommitPatience);
    bool cancel_sent = false;
    Result r;
    try {
      r = TakeResults(c, ctx, cancel_sent);
    } catch (const Error& e) {
      c.broken = true;
      throw Error(platform::ErrCommitUnconfirmed, fmt::format("{}: {}", platform::ErrCommitUnconfirmed.message, e.what()));
    }
    CheckResult(r.get(), ctx, cancel_sent);
    // COMMIT of a failed transaction answers ROLLBACK without an error.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
      throw Error(db::ErrDatabase, "commit unexpectedly resulted in rollback");
    }
  }
  static void Rollback(Conn& c) noexcept {
    c.begin_pending = nullptr;
    try {
      // A connection given up is closed, which ends its transaction.
      if (c.broken) return;
      if (PQtransactionStatus(c.pg) != PQTRANS_IDLE) Simple(c, pool::CallContext(Context::Background()), "ROLLBACK");
    } catch (...) {
      c.broken = true;
    }
  }
};
using PgLease = pool::Lease<PgEngine>;

}  // namespace

PgPool::PgPool(PgPoolConfig config) : impl_(std::make_shared<Impl>()) { impl_->cfg = std::move(config); }

PgPool::~PgPool() { Close(); }

int64_t PgPool::Exec(const Context& caller, const db::Statement& st, std::span<const Arg> args) {
  if (db::Database* held = db::Held::On(this)) return held->Exec(caller, st, args);
  return pool::Call(*impl_, caller, [&](const Context& ctx) {
    PgLease c(*impl_, ctx);
    return ConnExec(*c, ctx, st, args);
  });
}

void PgPool::Query(const Context& caller, const db::Statement& st, std::span<const Arg> args,
                   db::FunctionRef<bool(db::RowReader&)> row) {
  if (db::Database* held = db::Held::On(this)) return held->Query(caller, st, args, row);
  pool::Call(*impl_, caller, [&](const Context& ctx) {
    PgLease c(*impl_, ctx);
    ConnQuery(*c, ctx, st, args, row);
  });
}

void PgPool::SendBatch(const Context& caller, const db::Statement& st, std::span<const std::vector<Arg>> elements,
                       db::FunctionRef<void(size_t, db::RowReader*, const Error*)> outcome) {
  if (db::Database* held = db::Held::On(this)) return held->SendBatch(caller, st, elements, outcome);
  if (elements.empty()) return;
  pool::Call(*impl_, caller, [&](const Context& ctx) {
    PgLease c(*impl_, ctx);
    ConnBatch(*c, ctx, st, elements, outcome);
  });
}

std::unique_ptr<db::Tx> PgPool::Begin(const Context& ctx) {
  if (db::Database* held = db::Held::On(this)) return held->Begin(ctx);
  return pool::BeginTx<PgEngine>(impl_, ctx);
}

std::unique_ptr<db::Tx> PgPool::BeginRead(const Context& ctx) {
  if (db::Database* held = db::Held::On(this)) return held->BeginRead(ctx);
  return pool::BeginTx<PgEngine>(impl_, ctx, true);
}

void PgPool::Ping(const Context& caller) {
  pool::Call(*impl_, caller, [&](const Context& ctx) {
    PgLease c(*impl_, ctx);
    Simple(*c, ctx, "");
  });
}

void PgPool::Close() {
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->open -= static_cast<int>(impl_->idle.size());
    drop.swap(impl_->idle);
  }
  impl_->cv.notify_all();
}

void PgPool::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(impl_->mu);
  drop = impl_->TakeStale();
}

PoolStats PgPool::Stats() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->open,     static_cast<int>(impl_->idle.size()),
          impl_->cfg.max_conns, impl_->acquired,
          impl_->waited,   std::chrono::nanoseconds(impl_->wait_ns.load())};
}

namespace {

void ApplyPoolParam(PgPoolConfig& cfg, std::string_view key, std::string_view value) {
  auto bad = [&] { return Error::Plain(fmt::format("invalid value for {}: \"{}\"", key, value), "ParseConfigError"); };
  auto integer = [&](int min) {
    int v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || v < min) throw bad();
    return v;
  };
  auto duration = [&](bool zero_ok = false) {
    auto d = platform::ParseDuration(value);
    if (!d || d->count() < 0 || (d->count() == 0 && !zero_ok)) throw bad();
    return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  };
  if (key == "pool_max_conns") {
    cfg.max_conns = integer(1);
  } else if (key == "pool_min_conns") {
    cfg.min_conns = integer(0);
  } else if (key == "pool_max_conn_lifetime") {
    cfg.max_conn_lifetime = duration();
  } else if (key == "pool_max_conn_idle_time") {
    cfg.max_conn_idle_time = duration();
  } else if (key == "pool_health_check_period") {
    duration();  // checked, not used: an idle connection is checked each time it is taken
  } else if (key == "pool_max_conn_lifetime_jitter") {
    duration(true);  // checked, not used: lifetimes are not spread
  } else if (key == "pool_min_idle_conns") {
    integer(0);  // checked, not used: connections open on demand
  } else {
    throw Error::Plain(fmt::format("unknown pool parameter {}", key), "ParseConfigError");
  }
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

PgPoolConfig ParsePgPoolConfig(std::string_view url) {
  PgPoolConfig cfg;
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    auto q = url.find('?');
    if (q == std::string_view::npos) {
      cfg.conninfo = std::string(url);
    } else {
      std::string kept;
      std::string_view query = url.substr(q + 1);
      auto hash = query.find('#');
      if (hash != std::string_view::npos) query = query.substr(0, hash);
      size_t pos = 0;
      while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = PercentDecode(pair.substr(0, eq));
        if (key.starts_with("pool_")) {
          ApplyPoolParam(cfg, key, eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1)));
        } else {
          if (!kept.empty()) kept.push_back('&');
          kept.append(pair);
        }
      }
      cfg.conninfo = std::string(url.substr(0, q));
      if (!kept.empty()) cfg.conninfo += "?" + kept;
    }
  } else {
    // keyword = value pairs; a value is a word or a single-quoted text with backslash escapes.
    std::string kept;
    size_t i = 0;
    auto skip_ws = [&] {
      while (i < url.size() && std::isspace(static_cast<unsigned char>(url[i]))) ++i;
    };
    while (true) {
      skip_ws();
      if (i >= url.size()) break;
      size_t start = i;
      while (i < url.size() && url[i] != '=' && !std::isspace(static_cast<unsigned char>(url[i]))) ++i;
      std::string key(url.substr(start, i - start));
      skip_ws();
      if (i >= url.size() || url[i] != '=') {
        throw Error::Plain(fmt::format("missing \"=\" after \"{}\" in connection info string", key),
                           "ParseConfigError");
      }
      ++i;
      skip_ws();
      std::string value;
      if (i < url.size() && url[i] == '\'') {
        ++i;
        bool closed = false;
        while (i < url.size()) {
          char ch = url[i++];
          if (ch == '\\' && i < url.size()) {
            value.push_back(url[i++]);
          } else if (ch == '\'') {
            closed = true;
            break;
          } else {
            value.push_back(ch);
          }
        }
        if (!closed) throw Error::Plain("unterminated quoted string in connection info string", "ParseConfigError");
      } else {
        while (i < url.size() && !std::isspace(static_cast<unsigned char>(url[i]))) value.push_back(url[i++]);
      }
      std::string_view whole = url.substr(start, i - start);
      if (key.starts_with("pool_")) {
        ApplyPoolParam(cfg, key, value);
      } else {
        if (!kept.empty()) kept.push_back(' ');
        kept.append(whole);
      }
    }
    cfg.conninfo = kept;
  }
  if (cfg.min_conns > cfg.max_conns) {
    throw Error::Plain("pool_min_conns must not exceed pool_max_conns", "ParseConfigError");
  }
  // libpq must accept what is left.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "cannot parse the connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    throw Error::Plain(msg, "ParseConfigError");
  }
  PQconninfoFree(opts);
  return cfg;
}

std::unique_ptr<PgPool> NewPool(const Context& ctx, std::string_view database_url,
                                std::chrono::milliseconds call_timeout) {
  std::unique_ptr<PgPool> pool;
  try {
    PgPoolConfig cfg = ParsePgPoolConfig(database_url);
    cfg.call_timeout = call_timeout;
    pool = std::make_unique<PgPool>(std::move(cfg));
  } catch (...) {
    RethrowWrapped("create pool");
  }
  try {
    pool->Ping(ctx);
  } catch (...) {
    pool->Close();
    RethrowWrapped("ping database");
  }
  return pool;
}

}  // namespace zorv::db
