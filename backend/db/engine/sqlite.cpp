// The SQLite engine: a small pool of sqlite3 connections, each set up with
// busy_timeout 5000 (a write's counted from when it asks for its turn),
// foreign_keys, WAL, synchronous NORMAL and temp_store MEMORY (in that order),
// statements cached per connection and always reset after use; the WAL is
// copied back into the file by a thread of its own.

#include <fmt/format.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "db/core/errors.hpp"
#include "db/core/held.hpp"
#include "db/engine/engine.hpp"
#include "db/engine/pool.hpp"
#include "internal/platform/core/pause.hpp"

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

// Prepared statements kept per connection, least recently used dropped first.
constexpr size_t kStatementCacheSize = 512;

// By default SQLite keeps process-wide statistics of its memory use, under one
// mutex that every connection on every thread takes for each allocation and
// free, held while the allocator runs: with many requests at once, a fifth of
// the test build's processor time (its allocator is slow) went to waiting on
// it, and eight threads of the release build read 8 % less. Nothing here reads
// those statistics or sets a heap limit (which needs them). Only possible
// before SQLite's first use in the process; later it is refused and nothing
// changes.
void TurnOffMemoryStatistics() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }
  void Clear() {
    for (auto& [text, stmt] : order_) sqlite3_finalize(stmt);
    index_.clear();
    order_.clear();
  }
  // The statement prepared for `text`, now the most recently used; null when none.
  sqlite3_stmt* Find(std::string_view text) {
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // Keeps `stmt` for `text`, finalising the least recently used beyond the capacity.
  void Add(std::string_view text, sqlite3_stmt* stmt) {
    order_.emplace_front(std::string(text), stmt);
    index_.emplace(order_.front().first, order_.begin());
    while (order_.size() > kStatementCacheSize) {
      auto& last = order_.back();
      index_.erase(last.first);
      sqlite3_finalize(last.second);
      order_.pop_back();
    }
  }
  [[nodiscard]] size_t Size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> order_;  // most recently used first; the keys of index_ view these strings
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The process's writers take turns here, one at a time and first come first
// served, before they ask SQLite for its write lock. SQLite itself has no
// queue: a writer that finds the lock taken sleeps and retries in growing
// steps up to the busy timeout, so under load some writers lose every retry
// and fail "database is locked" while others go by. With one writer of the
// process at a time, SQLite's busy handler only ever waits for another
// process.
class WriteQueue {
 public:
  // Waits for the caller's turn. Throws ErrCanceled when ctx is cancelled
  // first, and ErrBusy when its deadline comes first (or when this thread
  // already holds the turn: it would wait for itself).
  void Enter(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!held_ && waiting_.empty()) {
      Take();
      return;
    }
    if (holder_ == std::this_thread::get_id()) {
      throw Error(db::ErrBusy, "database is busy: this thread already holds the write turn");
    }
    Waiter me;
    waiting_.push_back(&me);
    // Tests learn here that a writer stands blocked behind another (the
    // function runs under the queue's lock: it may only take note).
    platform::PausePoint("sqlite: writer waits");
    const std::stop_token stop = ctx.StopToken();
    auto granted = [&] { return me.granted; };
    // The queue moving on is progress: a long queue on a slow machine only
    // makes the wait long, while a holder that keeps the turn for a whole
    // call limit without handing it on makes it fail.
    uint64_t seen = handoffs_;
    for (;;) {
      if (const auto deadline = ctx.Deadline()) {
        me.cv.wait_until(lock, stop, *deadline, granted);
      } else {
        me.cv.wait(lock, stop, granted);
      }
      if (me.granted) {
        holder_ = std::this_thread::get_id();
        return;
      }
      if (ctx.Cancelled() || handoffs_ == seen) break;
      seen = handoffs_;
      ctx.Renew();
      if (ctx.Done()) break;
    }
    waiting_.remove(&me);
    if (ctx.Cancelled()) throw Error(platform::ErrCanceled);
    throw Error(db::ErrBusy, "database is busy: waited too long for the write turn");
  }
  // Hands the turn to the longest waiting writer.
  void Leave() {
    std::lock_guard lock(mu_);
    holder_ = {};
    ++handoffs_;
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };
  void Take() {
    held_ = true;
    holder_ = std::this_thread::get_id();
  }
  std::mutex mu_;
  bool held_ = false;
  std::thread::id holder_;
  uint64_t handoffs_ = 0;  // turns given back so far
  std::list<Waiter*> waiting_;
};

// Whether the path names no file of its own (a database in memory, or a URI
// that may name one).
bool IsMemoryPath(const std::string& path) { return path.empty() || path == ":memory:" || path.starts_with("file:"); }

// The one queue of the process's writers to the file at `path`: handles
// opened on one file share it. A database in memory has a queue of its own.
std::shared_ptr<WriteQueue> WriteQueueFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<WriteQueue>> queues;
  if (IsMemoryPath(path)) return std::make_shared<WriteQueue>();
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  std::lock_guard lock(mu);
  std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = queues[key];
  auto queue = slot.lock();
  if (!queue) {
    queue = std::make_shared<WriteQueue>();
    slot = queue;
  }
  return queue;
}

// The WAL's pages are copied back into the database file by a thread of the
// handle's own, not by the commit that filled it: SQLite's own automatic
// checkpoint runs inside COMMIT, so the writer (and whoever waits for its
// answer, and every writer queued behind it) waited for the copy and its
// file syncs, a second or more after a bulk import. A commit that leaves the
// WAL at kCheckpointPages pages or more wakes the thread, which copies what
// no reader still needs (a passive checkpoint: it never blocks a reader or a
// writer). Should writers outrun it all the same, the commit that finds the
// WAL at kInlineCheckpointPages copies it back itself, as SQLite would, so
// the file stays bounded.
//
// A copy made while writers go on leaves the pages they added meanwhile, so
// under steady writes the WAL would never be wholly copied and never start
// over: it would grow to kInlineCheckpointPages and stay that size. Once it
// holds kRestartPages, the thread copies the rest once more holding the
// process's write turn, so that the next writer starts the WAL over; the
// file is then cut back to kWALKeptBytes (journal_size_limit). When a
// reader's older snapshot kept that copy from reaching the end, the next
// try waits for kCheckpointPages more (nothing waits on the reader).
constexpr int kCheckpointPages = 1000;  // SQLite's own default
constexpr int kRestartPages = 8 * 1024;
constexpr int kInlineCheckpointPages = 64 * 1024;
constexpr std::int64_t kWALKeptBytes = 32ll << 20;

class Checkpointer {
 public:
  Checkpointer(std::string path, std::shared_ptr<WriteQueue> writers)
      : path_(std::move(path)), writers_(std::move(writers)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() { Stop(); }

  // Installs the hook on a connection to the file; it replaces SQLite's own
  // automatic checkpoint there.
  void Watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::Committed, this); }

  // Ends the thread (a checkpoint under way is finished first) and closes
  // its connection. Commits after this copy nothing until the WAL reaches
  // kInlineCheckpointPages; the last connection's close copies the rest.
  void Stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread.swap(thread_);
    }
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }

 private:
  // Called by SQLite after each commit with the pages now in the WAL.
  static int Committed(void* self, sqlite3* db, const char* schema, int pages) {
    if (pages >= kInlineCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      static_cast<Checkpointer*>(self)->Wake();
    }
    return SQLITE_OK;  // a checkpoint that fails is retried after a later commit
  }

  void Wake() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    wanted_ = true;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } else {
      cv_.notify_one();
    }
  }

  void Run(const std::stop_token& stop) {
    sqlite3* db = nullptr;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [&] { return wanted_; });
      if (stop.stop_requested()) break;
      wanted_ = false;
      lock.unlock();
      if (db == nullptr) db = Open();
      if (db != nullptr) Copy(db);
      lock.lock();
    }
    lock.unlock();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // One passive copy, and a second under the write turn once the WAL is
  // large (see kRestartPages).
  void Copy(sqlite3* db) {
    int pages = 0;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, nullptr) != SQLITE_OK) return;
    if (pages < kRestartPages) {
      tried_at_ = 0;
      return;
    }
    if (tried_at_ != 0 && pages < tried_at_ + kCheckpointPages) return;
    tried_at_ = pages;
    try {
      writers_->Enter(Context::Background().WithTimeout(std::chrono::seconds(5)));
    } catch (...) {
      return;  // the writers hold the turn long: the next wake tries again
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    writers_->Leave();
  }

  // The thread's connection, or null (tried again at the next wake). A
  // connection learns that the file is in WAL mode only when it first
  // reads; until then a checkpoint does nothing.
  sqlite3* Open() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    return db;
  }

  const std::string path_;
  const std::shared_ptr<WriteQueue> writers_;
  int tried_at_ = 0;  // the WAL's pages at the last copy under the turn (the thread's own)
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool wanted_ = false;
  bool stopped_ = false;
  std::jthread thread_;  // started by the first wake
};

struct Conn {
  sqlite3* db = nullptr;
  WriteQueue* writers = nullptr;  // the queue of the file's writers in this process
  bool has_write_turn = false;
  std::chrono::milliseconds busy_limit{kDefaultBusyTimeout};  // how long one wait for a lock may last
  StatementCache cache;
  bool query_only = false;                   // inside a read-only transaction
  std::optional<int64_t> cache_size_before;  // while a large batch has the larger page cache
  std::chrono::steady_clock::time_point last_used;

  ~Conn() {
    cache.Clear();  // statements go before their connection
    if (db) sqlite3_close_v2(db);
  }
};

// Whether an I/O failure of SQLite came from a file system without space:
// SQLite reports most writes that find no space as SQLITE_FULL, but a shared
// memory file (of the WAL's index) or a lock file that cannot grow as an I/O
// error, whose system error says why.
bool NoSpaceLeft(sqlite3* db, int ext) {
  if (db == nullptr || (ext & 0xff) != SQLITE_IOERR) return false;
  const int err = sqlite3_system_errno(db);
  return err == ENOSPC || err == EDQUOT;
}

[[noreturn]] void ThrowSQLite(sqlite3* db, int rc, const Context* ctx, std::string_view what = {}) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  db::EngineFailure info{db::KindFromSQLiteCode(ext), "", ext, ""};
  if (NoSpaceLeft(db, ext)) {
    info.kind = db::ErrorKind::Full;
    msg += ": the disk is full";
  }
  bool deadline = false;
  if (info.kind == db::ErrorKind::Cancelled && ctx) {
    deadline = !ctx->Cancelled();
  }
  std::string full = what.empty() ? fmt::format("{} ({})", msg, ext) : fmt::format("{}: {} ({})", what, msg, ext);
  throw db::MakeEngineError(std::move(info), std::move(full), deadline);
}

void ExecPlain(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    sqlite3_free(err);
    ThrowSQLite(db, rc, nullptr, sql);
  }
}

class Reader final : public db::RowReader {
 public:
  explicit Reader(sqlite3_stmt* s) : s_(s) {}
  int Columns() const override { return sqlite3_column_count(s_); }
  std::string_view ColumnName(int i) const override {
    const char* n = sqlite3_column_name(s_, i);
    return n ? n : "";
  }
  bool IsNull(int i) const override { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  bool GetBool(int i) const override { return GetInt64(i) != 0; }
  int64_t GetInt64(int i) const override {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(s_, i);
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, i);
        if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
        break;
      }
      default:
        break;
    }
    Fail(i, "not an integer");
  }
  double GetDouble(int i) const override {
    int t = sqlite3_column_type(s_, i);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) Fail(i, "not a number");
    return sqlite3_column_double(s_, i);
  }
  std::string_view GetText(int i) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p ? std::string_view(p, n) : std::string_view();
  }
  db::Bytes GetBytes(int i) const override {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
    int n = sqlite3_column_bytes(s_, i);
    return p ? db::Bytes(p, p + n) : db::Bytes();
  }
  Uuid GetUuid(int i) const override {
    auto u = Uuid::Parse(GetText(i));
    if (!u) Fail(i, "not a UUID text");
    return *u;
  }
  Date GetDate(int i) const override {
    auto d = Date::ParseStored(GetText(i));
    if (!d) Fail(i, "not a YYYY-MM-DD date text");
    return *d;
  }
  Timestamp GetTimestamp(int i) const override {
    auto t = db::ParseTimeText(GetText(i));
    if (!t) Fail(i, "not a time text");
    return *t;
  }

 private:
  [[noreturn]] void Fail(int i, std::string_view what) const {
    throw Error(db::ErrDatabase, fmt::format("scan column \"{}\": {}", ColumnName(i), what));
  }
  sqlite3_stmt* s_;
};

// True when `s` holds only blanks, semicolons and "--" comments.
bool OnlyComments(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ';') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else {
      return false;
    }
  }
  return true;
}

// Called by SQLite while a statement runs: running is progress, so the
// pool's limit on a call without progress moves on; the caller's own
// deadline and cancellation still stop the statement.
int Progress(void* p) {
  const auto* ctx = static_cast<const Context*>(p);
  ctx->Renew();
  return ctx->Done() ? 1 : 0;
}

// Takes the connection's turn among the process's writers and gives the
// write it starts what is left of its busy limit, counted from now, when it
// asks, not from when its turn comes: a writer ahead that waits out a lock
// held outside the process, then gives up, leaves the writers behind it only
// what is left of their own limits (nothing, for those that asked with it:
// they try the lock once and are answered busy at once), instead of a whole
// limit each, one after another. A caller's earlier deadline ends the wait
// sooner. RestoreBusyLimit gives the connection its whole limit again.
void TakeWriteTurn(Conn& c, const Context& ctx) {
  const auto asked = Context::Clock::now();
  c.writers->Enter(ctx);
  c.has_write_turn = true;
  auto until = asked + c.busy_limit;
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
  // 0 turns SQLite's busy handler off: the lock is tried once.
  sqlite3_busy_timeout(c.db, static_cast<int>(std::clamp<int64_t>(left, 0, c.busy_limit.count())));
}

void RestoreBusyLimit(Conn& c) { sqlite3_busy_timeout(c.db, static_cast<int>(c.busy_limit.count())); }

// The connection's turn among the process's writers, for as long as this
// object lives, unless the connection already has it (a write transaction).
class WriteTurn {
 public:
  WriteTurn() = default;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn() { Leave(); }
  void Enter(Conn& c, const Context& ctx) {
    if (c.writers == nullptr || c.has_write_turn) return;
    TakeWriteTurn(c, ctx);
    c_ = &c;
  }
  void Leave() {
    if (c_ == nullptr) return;
    RestoreBusyLimit(*c_);
    c_->has_write_turn = false;
    c_->writers->Leave();
    c_ = nullptr;
  }

 private:
  Conn* c_ = nullptr;
};

// The text of a UUID, date or time bound to a statement: it must outlive the
// statement's run, so SQLite need not copy it, and it is made without a heap
// string (a bound value per parameter of every row of a batch).
struct TextSlot {
  std::array<char, 40> text;
};

// Writes the lower-case canonical form of `u` (36 characters) at `out`.
void WriteUuid(const Uuid& u, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) out[pos++] = '-';
    out[pos++] = kHex[u.bytes[i] >> 4];
    out[pos++] = kHex[u.bytes[i] & 0x0F];
  }
}

// Binds one value at index i (1-based); a UUID, date or time is written into
// `slot`, which stays untouched until the statement is reset.
int BindValue(sqlite3_stmt* s, int i, const Value& v, TextSlot& slot) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, db::Null>) {
          return sqlite3_bind_null(s, i);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int(s, i, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(s, i, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(s, i, x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return sqlite3_bind_text64(s, i, x.data() ? x.data() : "", x.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
          // A null pointer would bind NULL; an empty byte string is an empty blob.
          if (x.empty()) return sqlite3_bind_zeroblob(s, i, 0);
          return sqlite3_bind_blob64(s, i, x.data(), x.size(), SQLITE_STATIC);
        } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, Date> || std::is_same_v<T, Timestamp>) {
          size_t n = 36;
          if constexpr (std::is_same_v<T, Uuid>) {
            WriteUuid(x, slot.text.data());
          } else {
            // A date (10 characters) or a time (23) text.
            std::string t;
            if constexpr (std::is_same_v<T, Timestamp>) {
              t = db::SQLiteTimeText(x);
            } else {
              t = x.String();
            }
            n = std::min(t.size(), slot.text.size());
            std::copy_n(t.data(), n, slot.text.data());
          }
          return sqlite3_bind_text64(s, i, slot.text.data(), n, SQLITE_STATIC, SQLITE_UTF8);
        } else {
          return SQLITE_MISUSE;  // lists are expanded before binding
        }
      },
      v);
}

// Rows of a batch written by one multi-row INSERT. Fewer, larger statements
// cost less: SQLite's cost per statement is much of the cost of a one-row
// insert, and inside a transaction a statement of several rows first copies
// each page it changes to its statement journal (a temporary file once that
// passes 64 KiB), once per statement however many of its rows the page
// takes. A batch goes out in statements of about kParamsPerStatement
// parameters, what is left in statements of kRowsPerStatement rows, the rest
// row by row.
constexpr size_t kParamsPerStatement = 8192;
constexpr size_t kRowsPerStatement = 64;

// A batch of at least kBulkBatch elements raises its connection's page cache
// to kBulkCacheKiB until the connection goes back to the pool. The default
// (2 MB) is smaller than the indexes a bulk write lands in, and within a
// transaction every page the cache lets go is written to the WAL and read
// back when a later row lands on it.
constexpr size_t kBulkBatch = 1024;
constexpr int64_t kBulkCacheKiB = 16 * 1024;

// The connection's page cache setting, or nullopt when it cannot be read.
std::optional<int64_t> CacheSize(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &s, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<int64_t> out;
  if (sqlite3_step(s) == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return out;
}

// Sets the page cache: n pages, or -n KiB. Only speed depends on it, so a
// failure is let go.
void SetCacheSize(sqlite3* db, int64_t n) {
  const std::string sql = fmt::format("PRAGMA cache_size = {}", n);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

bool IsWordChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The position just past the quoted text or comment starting at i, or i when
// none starts there.
size_t SkipQuoteOrComment(std::string_view s, size_t i) {
  const char ch = s[i];
  if (ch == '\'' || ch == '"' || ch == '`' || ch == '[') {
    const char close = ch == '[' ? ']' : ch;
    auto end = s.find(close, i + 1);
    return end == std::string_view::npos ? s.size() : end + 1;  // a doubled quote reads as two quoted texts
  }
  if (s.substr(i, 2) == "--") {
    auto nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (s.substr(i, 2) == "/*") {
    auto end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

// The text of `rows` rows of a statement whose `params` parameters all sit
// in its one row of values, numbered (?N) or all positional (?): a plain
// "INSERT INTO ... VALUES (...)", or "UPDATE ... FROM (VALUES (...)) AS v
// ...", which changes in one statement what its elements change one by one
// only where no two elements change the same row (its author sees to that).
// nullopt for any other statement (a conflict clause, RETURNING, a SELECT,
// named parameters...), which runs row by row.
std::optional<std::string> MultiRowText(std::string_view text, size_t params, size_t rows) {
  size_t values = std::string_view::npos, open = 0, close = 0;
  int valuesDepth = -1;
  bool returning = false;
  std::vector<std::string_view> words;  // the first two outside parentheses
  auto is = [](std::string_view w, std::string_view want) {
    return w.size() == want.size() && strncasecmp(w.data(), want.data(), want.size()) == 0;
  };
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t past = SkipQuoteOrComment(text, i); past != i) {
      i = past;
      continue;
    }
    const char ch = text[i];
    if (IsWordChar(ch)) {
      size_t end = i;
      while (end < text.size() && IsWordChar(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (depth == 0 && words.size() < 2) words.push_back(word);
      if (depth == 0 && is(word, "returning")) returning = true;
      if (is(word, "values")) {
        if (values != std::string_view::npos) return std::nullopt;
        values = i;
        valuesDepth = depth;
      }
      i = end;
      continue;
    }
    if (ch == '?' || ch == ':' || ch == '@' || ch == '$') {
      // Parameters sit in the row of values only.
      if (ch != '?' || open == 0 || close != 0) return std::nullopt;
    } else if (ch == '(') {
      if (depth == valuesDepth) {
        if (open != 0) return std::nullopt;  // a second row
        open = i;
      }
      ++depth;
    } else if (ch == ')') {
      if (--depth == valuesDepth && open != 0 && close == 0) close = i;
    }
    ++i;
  }
  if (words.size() < 2 || close == 0 || returning ||
      text.substr(values + 6, open - values - 6).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const bool insert =
      is(words[0], "insert") && is(words[1], "into") && valuesDepth == 0 && OnlyComments(text.substr(close + 1));
  const bool update = is(words[0], "update") && !is(words[1], "or") && valuesDepth > 0;
  if (!insert && !update) return std::nullopt;
  // The row of values, as pieces of text between its parameters.
  const std::string_view row = text.substr(open, close + 1 - open);
  std::vector<std::string_view> between;
  std::vector<size_t> numbers;  // 0: positional
  size_t at = 0;
  for (size_t i = 0; i < row.size();) {
    if (size_t past = SkipQuoteOrComment(row, i); past != i) {
      i = past;
      continue;
    }
    if (row[i] != '?') {
      ++i;
      continue;
    }
    size_t end = i + 1, n = 0;
    while (end < row.size() && row[end] >= '0' && row[end] <= '9') n = n * 10 + static_cast<size_t>(row[end++] - '0');
    if (end == i + 1) n = 0;
    if (n > params || (!numbers.empty() && (n == 0) != (numbers.front() == 0))) return std::nullopt;
    between.push_back(row.substr(at, i - at));
    numbers.push_back(n);
    at = i = end;
  }
  if (numbers.empty() || (numbers.front() == 0 && numbers.size() != params)) return std::nullopt;
  between.push_back(row.substr(at));

  // A row numbered ?1, ?2, ... in order is followed by positional rows (a
  // "?" takes the number after the largest so far): SQLite prepares a text
  // of many numbered parameters in time that grows with their square.
  bool inOrder = true;
  for (size_t k = 0; k < numbers.size(); ++k) inOrder = inOrder && numbers[k] == k + 1;
  std::string out(text.substr(0, close + 1));
  for (size_t r = 1; r < rows; ++r) {
    out += ",\n";
    for (size_t k = 0; k < numbers.size(); ++k) {
      out += between[k];
      out += '?';
      if (numbers[k] != 0 && !inOrder) out += std::to_string(numbers[k] + r * params);
    }
    out += between.back();
  }
  out += text.substr(close + 1);
  return out;
}

// A list element as a single value.
Value ListElement(const Value& list, size_t k) {
  if (auto* p = std::get_if<std::span<const Uuid>>(&list)) return (*p)[k];
  if (auto* p = std::get_if<std::span<const std::string>>(&list)) return std::string_view((*p)[k]);
  if (auto* p = std::get_if<std::span<const int64_t>>(&list)) return (*p)[k];
  return db::Null{};
}

}  // namespace

struct SQLiteDB::Impl {
  std::string path;
  SQLiteOptions options;
  std::shared_ptr<WriteQueue> writers;
  std::unique_ptr<Checkpointer> checkpointer;  // with full pragmas, on a file
  [[nodiscard]] std::chrono::milliseconds CallTimeout() const { return options.call_timeout; }
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  bool closed = false;

  std::unique_ptr<Conn> Acquire(const Context& ctx) {
    ctx.Check();
    {
      std::lock_guard lock(mu);
      if (closed) throw Error(db::ErrDatabase, "sql: database is closed");
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      ++open;
    }
    try {
      return Connect();
    } catch (...) {
      std::lock_guard lock(mu);
      --open;
      throw;
    }
  }

  void Release(std::unique_ptr<Conn> c) {
    if (c && sqlite3_get_autocommit(c->db) == 0) {
      // A connection must never go back to the pool inside a transaction.
      sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (c && c->has_write_turn) {
      c->has_write_turn = false;
      c->writers->Leave();
    }
    if (c && c->query_only) {
      sqlite3_exec(c->db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
      c->query_only = false;
    }
    if (c && c->cache_size_before) {
      SetCacheSize(c->db, *c->cache_size_before);  // gives the extra pages back
      c->cache_size_before.reset();
    }
    std::vector<std::unique_ptr<Conn>> stale;  // closed once `mu` is free
    std::lock_guard lock(mu);
    if (!c) {
      --open;
      return;
    }
    if (closed || idle.size() >= options.max_idle) {
      --open;
      return;  // closed by its destructor
    }
    c->last_used = std::chrono::steady_clock::now();
    idle.push_back(std::move(c));
    stale = TakeStale();
  }

  // Takes out the idle connections unused too long (the least recently used
  // sit at the front); the caller closes them. Under `mu`.
  std::vector<std::unique_ptr<Conn>> TakeStale() {
    const auto now = std::chrono::steady_clock::now();
    size_t stale = 0;
    while (stale < idle.size() && now - idle[stale]->last_used > options.max_idle_time) ++stale;
    std::vector<std::unique_ptr<Conn>> out(std::make_move_iterator(idle.begin()),
                                           std::make_move_iterator(idle.begin() + static_cast<std::ptrdiff_t>(stale)));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale));
    open -= static_cast<int>(stale);
    return out;
  }

  std::unique_ptr<Conn> Connect() {
    TurnOffMemoryStatistics();
    auto c = std::make_unique<Conn>();
    c->writers = writers.get();
    int rc = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) ThrowSQLite(c->db, rc, nullptr);
    sqlite3_extended_result_codes(c->db, 1);
    c->busy_limit = options.busy_timeout;
    RestoreBusyLimit(*c);
    if (options.full_pragmas) {
      ExecPlain(c->db, "PRAGMA foreign_keys = 1");
      ExecPlain(c->db, "PRAGMA journal_mode = WAL");
      ExecPlain(c->db, "PRAGMA synchronous = NORMAL");
      // The WAL file is cut back to this once it starts over (Checkpointer).
      ExecPlain(c->db, fmt::format("PRAGMA journal_size_limit = {}", kWALKeptBytes).c_str());
      // Statement journals (and sorts) in memory: a statement journal past
      // 64 KiB otherwise becomes a file for the rest of the transaction, and
      // every row of a bulk write then writes each page it touches to it,
      // two system calls a page. Nothing there is needed after a crash.
      ExecPlain(c->db, "PRAGMA temp_store = MEMORY");
      if (checkpointer) checkpointer->Watch(c->db);
    }
    return c;
  }
};

namespace {

// One run of a statement on a connection: prepared (or taken from the
// cache), bound, stepped, and reset (or finalised) on every way out.
class Run {
 public:
  Run(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args) : c_(c), ctx_(ctx), st_(st) {
    ctx.Check();
    std::string expanded;
    std::string_view text = st.Text();
    // Flattened arguments: list elements take the place of their list.
    bool lists = std::any_of(args.begin(), args.end(), [](const Arg& a) { return db::IsList(a.value); });
    if (lists) {
      expanded = std::string(text);
      for (const auto& a : args) {
        if (!db::IsList(a.value)) {
          flat_.push_back(&a.value);
          continue;
        }
        size_t n = db::ListSize(a.value);
        int limit = sqlite3_limit(c.db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
        if (static_cast<int64_t>(n + args.size()) > limit) {
          throw Error(db::ErrDatabase,
                      fmt::format("list parameter {} of {} has {} elements; SQLite allows at most {} parameters in "
                                  "one statement",
                                  a.name.empty() ? "ids" : a.name, st.Name(), n, limit));
        }
        std::string name(a.name);
        if (name.empty()) {
          // A lone list parameter takes the statement's one marker, whatever its name.
          auto m = expanded.find("/*SLICE:");
          auto e = m == std::string::npos ? m : expanded.find("*/", m);
          if (e != std::string::npos) name = expanded.substr(m + 8, e - m - 8);
        }
        // The numbered form "/*SLICE:ids*/?2": the elements take the numbers
        // after every parameter, the list's own number stays unused (NULL).
        if (db::ExpandNumberedSlice(expanded, name, args.size() + owned_.size() + 1, n)) {
          numbered_ = true;
          flat_.push_back(&kNull);
          for (size_t k = 0; k < n; ++k) owned_.push_back(ListElement(a.value, k));
          continue;
        }
        expanded = db::ExpandSlice(expanded, name, n);
        for (size_t k = 0; k < n; ++k) owned_.push_back(ListElement(a.value, k));
        for (size_t k = 0; k < n; ++k) flat_.push_back(nullptr);  // filled below, owned_ stays put
      }
      if (numbered_) {
        for (const auto& v : owned_) flat_.push_back(&v);
      } else {
        // Point the list placeholders at the owned elements.
        size_t o = 0;
        for (auto& p : flat_) {
          if (!p) p = &owned_[o++];
        }
      }
      text = expanded;
    } else {
      for (const auto& a : args) flat_.push_back(&a.value);
    }

    if (!lists) stmt_ = c.cache.Find(text);
    if (!stmt_) {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(c.db, text.data(), static_cast<int>(text.size()),
                                  lists ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
      if (rc != SQLITE_OK) ThrowSQLite(c.db, rc, &ctx, fmt::format("prepare {}", st.Name()));
      if (!OnlyComments(std::string_view(tail, text.data() + text.size() - tail))) {
        // SQLite would silently ignore everything after the first statement.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw Error(db::ErrDatabase, fmt::format("statement {} holds more than one SQL statement", st.Name()));
      }
      if (lists) {
        owned_stmt_ = true;
      } else {
        c.cache.Add(text, stmt_);
      }
    }
    try {
      Bind(st, args);
    } catch (...) {
      Release();
      throw;
    }
    sqlite3_progress_handler(c.db, 1000, Progress, const_cast<Context*>(&ctx_));
  }

  ~Run() {
    sqlite3_progress_handler(c_.db, 0, nullptr, nullptr);
    Release();
  }

  // Runs the statement again with the next arguments of a batch (the same
  // statement, no list parameters): reset, then bound afresh.
  void Rebind(std::span<const Arg> args) {
    ctx_.Check();
    // The reset of a run that did not fail in a step ends it (and, outside
    // a transaction, commits it): what it reports is that run's failure.
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK && state_ != State::Failed) {
      state_ = State::Failed;
      ThrowSQLite(c_.db, rc, &ctx_, fmt::format("complete {}", st_.Name()));
    }
    state_ = State::Fresh;
    // Another run on the connection may have ended, taking the handler with it.
    sqlite3_progress_handler(c_.db, 1000, Progress, const_cast<Context*>(&ctx_));
    flat_.clear();
    for (const auto& a : args) flat_.push_back(&a.value);
    Bind(st_, args);
  }

  // True when a row is ready; false when done. Throws on failure.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      state_ = State::Rows;
      return true;
    }
    if (rc == SQLITE_DONE) {
      state_ = State::Done;
      return false;
    }
    state_ = State::Failed;
    ThrowSQLite(c_.db, rc, &ctx_);
  }
  // Runs a statement that changes the database to its end, its remaining
  // RETURNING rows dropped. Outside a transaction SQLite commits such a
  // statement only when it ends (a reset that cuts it short commits it
  // too, and reports a failure of that commit, a full disk, only there),
  // so a caller that has read the row it wants still learns here whether
  // the change was kept.
  void Complete() {
    if (state_ != State::Rows || sqlite3_stmt_readonly(stmt_)) return;
    while (Step()) {
    }
  }
  sqlite3_stmt* Stmt() const { return stmt_; }

 private:
  void Bind(const db::Statement& st, std::span<const Arg> args) {
    int n = sqlite3_bind_parameter_count(stmt_);
    slots_.resize(static_cast<size_t>(n));
    // A text is either named throughout or numbered throughout, so the first
    // parameter tells which. (Looking a parameter's name up walks SQLite's
    // list of names, so asking for every one would cost n² on long lists.)
    const char* first = n > 0 ? sqlite3_bind_parameter_name(stmt_, 1) : nullptr;
    bool named = first && (first[0] == ':' || first[0] == '@' || first[0] == '$');
    if (named) {
      for (int i = 1; i <= n; ++i) {
        const char* pname = sqlite3_bind_parameter_name(stmt_, i);
        std::string_view want = pname ? std::string_view(pname + 1) : std::string_view();
        const Arg* found = nullptr;
        for (const auto& a : args) {
          if (a.name == want) found = &a;
        }
        if (!found || db::IsList(found->value)) {
          throw Error(db::ErrDatabase, fmt::format("statement {}: no parameter named {}", st.Name(), want));
        }
        Check(BindValue(stmt_, i, found->value, slots_[i - 1]), st);
      }
      return;
    }
    // A numbered text may leave trailing numbers unused (an empty list).
    if (numbered_ ? static_cast<size_t>(n) > flat_.size() : static_cast<size_t>(n) != flat_.size()) {
      throw Error(db::ErrDatabase,
                  fmt::format("statement {} takes {} parameters, given {}", st.Name(), n, flat_.size()));
    }
    for (int i = 1; i <= n; ++i) Check(BindValue(stmt_, i, *flat_[i - 1], slots_[i - 1]), st);
  }
  // Finalises a one-off statement; resets a cached one for its next use.
  void Release() {
    if (owned_stmt_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    stmt_ = nullptr;
  }
  void Check(int rc, const db::Statement& st) {
    if (rc != SQLITE_OK) ThrowSQLite(c_.db, rc, &ctx_, fmt::format("bind {}", st.Name()));
  }

  // Fresh: bound, not stepped; Rows: a row is ready; Done: ended; Failed: a step failed.
  enum class State { Fresh, Rows, Done, Failed };

  Conn& c_;
  const Context& ctx_;
  const db::Statement& st_;
  sqlite3_stmt* stmt_ = nullptr;
  State state_ = State::Fresh;
  bool owned_stmt_ = false;
  bool numbered_ = false;
  static inline const Value kNull = db::Null{};
  std::vector<const Value*> flat_;
  std::vector<Value> owned_;
  std::vector<TextSlot> slots_;  // one per parameter
};

// Writes outside a transaction take the connection's turn among the
// process's writers first (a write transaction has it from its start).
bool NeedsWriteTurn(const Conn& c, sqlite3_stmt* s) {
  return c.writers != nullptr && !c.has_write_turn && sqlite3_get_autocommit(c.db) != 0 && !sqlite3_stmt_readonly(s);
}

int64_t ConnExec(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args) {
  WriteTurn turn;  // left after the run's statement is reset, which ends its implicit transaction
  Run run(c, ctx, st, args);
  if (NeedsWriteTurn(c, run.Stmt())) turn.Enter(c, ctx);
  int64_t before = sqlite3_total_changes64(c.db);
  while (run.Step()) {
  }
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE;
  // any other statement changed no rows.
  if (sqlite3_total_changes64(c.db) == before) return 0;
  return sqlite3_changes64(c.db);
}

void ConnQuery(Conn& c, const Context& ctx, const db::Statement& st, std::span<const Arg> args,
               db::FunctionRef<bool(db::RowReader&)> row) {
  WriteTurn turn;
  Run run(c, ctx, st, args);
  if (NeedsWriteTurn(c, run.Stmt())) turn.Enter(c, ctx);
  Reader reader(run.Stmt());
  while (run.Step()) {
    if (!row(reader)) break;
  }
  run.Complete();
}

// True when a failed statement left everything else as it was: SQLite undoes
// a statement that breaks a constraint on its own, and the transaction it
// ran in (if any) stays open. After any other failure (a full disk, an I/O
// error, no memory, an interruption) SQLite may have rolled the whole
// transaction back, and what runs next would run, and commit, on its own.
bool OnlyTheStatementFailed(const Error& e, const Conn& c, bool in_transaction) {
  const auto* failure = e.Payload<db::EngineFailure>();
  if (failure == nullptr || (failure->sqlite_code & 0xff) != SQLITE_CONSTRAINT) return false;
  return !in_transaction || sqlite3_get_autocommit(c.db) == 0;
}

void ConnBatch(Conn& c, const Context& ctx, const db::Statement& st, std::span<const std::vector<Arg>> elements,
               db::FunctionRef<void(size_t, db::RowReader*, const Error*)> outcome) {
  if (elements.empty()) return;
  // Without list parameters every element runs the one prepared statement,
  // bound afresh; a list changes the text, so such elements run on their own.
  const bool lists = std::any_of(elements.begin(), elements.end(), [](const std::vector<Arg>& args) {
    return std::any_of(args.begin(), args.end(), [](const Arg& a) { return db::IsList(a.value); });
  });
  const bool in_transaction = sqlite3_get_autocommit(c.db) == 0;
  WriteTurn turn;
  if (!in_transaction && c.writers != nullptr && !c.has_write_turn) {
    Run probe(c, ctx, st, elements.front());
    if (NeedsWriteTurn(c, probe.Stmt())) turn.Enter(c, ctx);
  }
  std::optional<Run> run;
  // An element's failure is its own only when it failed alone; any other
  // failure ends the batch, and the unit of work it belongs to, at once.
  auto one = [&](size_t i) {
    std::optional<Error> err;
    try {
      if (run && !lists) {
        run->Rebind(elements[i]);
      } else {
        run.reset();
        run.emplace(c, ctx, st, elements[i]);
      }
      if (st.GetKind() == db::Kind::BatchOne) {
        // Only the first row counts; a RETURNING statement has made all of
        // its changes by the first step, and is run to its end after it.
        Reader reader(run->Stmt());
        bool has = run->Step();
        outcome(i, has ? &reader : nullptr, nullptr);
        run->Complete();
        return;
      }
      while (run->Step()) {
      }
    } catch (const Error& e) {
      if (!OnlyTheStatementFailed(e, c, in_transaction)) throw;
      err = e;
    }
    outcome(i, nullptr, err ? &*err : nullptr);
  };

  if (elements.size() >= kBulkBatch && !c.cache_size_before) {
    if (auto before = CacheSize(c.db)) {
      SetCacheSize(c.db, -kBulkCacheKiB);
      c.cache_size_before = before;
    }
  }

  // A plain INSERT writes its rows several at a time. A statement that
  // breaks a constraint has changed nothing (SQLite undoes it whole), and its
  // rows then run one by one, so each failure is the element's own; any
  // other failure ends the batch.
  size_t i = 0;
  const size_t params = elements.front().size();
  const size_t limit = static_cast<size_t>(std::max(1, sqlite3_limit(c.db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  auto groups = [&](size_t rows) {
    if (rows < 2 || elements.size() - i < rows) return;
    const std::optional<std::string> text = MultiRowText(st.Text(), params, rows);
    if (!text) return;
    const db::Statement many(*text);
    std::optional<Run> group;
    std::vector<Arg> args;
    args.reserve(rows * params);
    for (; elements.size() - i >= rows; i += rows) {
      args.clear();
      for (size_t k = 0; k < rows; ++k) args.insert(args.end(), elements[i + k].begin(), elements[i + k].end());
      bool done = false;
      try {
        if (group) {
          group->Rebind(args);
        } else {
          group.emplace(c, ctx, many, args);
        }
        while (group->Step()) {
        }
        done = true;
      } catch (const Error& e) {
        if (!OnlyTheStatementFailed(e, c, in_transaction)) throw;
      }
      for (size_t k = 0; k < rows; ++k) {
        if (done) {
          outcome(i + k, nullptr, nullptr);
        } else {
          one(i + k);
        }
      }
    }
  };
  if (st.GetKind() == db::Kind::BatchExec && !lists && params > 0 &&
      std::all_of(elements.begin(), elements.end(), [&](const std::vector<Arg>& a) { return a.size() == params; })) {
    const size_t large = std::min(kParamsPerStatement, limit) / params;
    groups(large);
    groups(std::min(kRowsPerStatement, large));
  }
  for (; i < elements.size(); ++i) one(i);
}

struct SQLiteEngine {
  using Conn = db::Conn;
  using Pool = SQLiteDB::Impl;
  static constexpr db::Engine kEngine = db::Engine::SQLite;
  static constexpr auto Exec = &ConnExec;
  static constexpr auto Query = &ConnQuery;
  static constexpr auto Batch = &ConnBatch;
  // A write transaction: the write lock is taken at once (waited for up to the
  // busy timeout), so the transaction cannot fail as busy at its first write.
  // The process's other writers are waited for first, in turn; the turn is
  // given back when the connection returns to the pool.
  // The lock is waited for within the writer's busy limit, counted from when
  // it asked for its turn; once it is held nothing else waits for it.
  static void Begin(Conn& c, const Context& ctx) {
    if (c.writers != nullptr && !c.has_write_turn) TakeWriteTurn(c, ctx);
    int rc = sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    RestoreBusyLimit(c);
    if (rc != SQLITE_OK) ThrowSQLite(c.db, rc, &ctx, "begin");
  }
  // A read-only transaction: deferred, so it takes no write lock; the first
  // read fixes its snapshot at once, and query_only refuses writes.
  static void BeginRead(Conn& c, const Context& ctx) {
    c.query_only = true;
    int rc = sqlite3_exec(c.db, "PRAGMA query_only = 1; BEGIN DEFERRED; SELECT 1 FROM sqlite_master LIMIT 1", nullptr,
                          nullptr, nullptr);
    if (rc != SQLITE_OK) ThrowSQLite(c.db, rc, &ctx, "begin");
  }
  static void Commit(Conn& c, std::chrono::milliseconds) {
    int rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) ThrowSQLite(c.db, rc, nullptr, "commit");
  }
  static void Rollback(Conn& c) noexcept {
    if (sqlite3_get_autocommit(c.db) == 0) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};
using Lease = pool::Lease<SQLiteEngine>;

}  // namespace

SQLiteDB::SQLiteDB(std::string path, SQLiteOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  impl_->options = options;
  impl_->writers = WriteQueueFor(impl_->path);
  if (options.full_pragmas && !IsMemoryPath(impl_->path)) {
    impl_->checkpointer = std::make_unique<Checkpointer>(impl_->path, impl_->writers);
  }
}

SQLiteDB::~SQLiteDB() { Close(); }

int64_t SQLiteDB::Exec(const Context& caller, const db::Statement& st, std::span<const Arg> args) {
  if (db::Database* held = db::Held::On(this)) return held->Exec(caller, st, args);
  const Context ctx = pool::CallContext(caller, impl_->options.call_timeout);
  Lease c(*impl_, ctx);
  return ConnExec(*c, ctx, st, args);
}

void SQLiteDB::Query(const Context& caller, const db::Statement& st, std::span<const Arg> args,
                     db::FunctionRef<bool(db::RowReader&)> row) {
  if (db::Database* held = db::Held::On(this)) return held->Query(caller, st, args, row);
  const Context ctx = pool::CallContext(caller, impl_->options.call_timeout);
  Lease c(*impl_, ctx);
  ConnQuery(*c, ctx, st, args, row);
}

void SQLiteDB::SendBatch(const Context& caller, const db::Statement& st, std::span<const std::vector<Arg>> elements,
                         db::FunctionRef<void(size_t, db::RowReader*, const Error*)> outcome) {
  if (db::Database* held = db::Held::On(this)) return held->SendBatch(caller, st, elements, outcome);
  const Context ctx = pool::CallContext(caller, impl_->options.call_timeout);
  if (elements.empty()) return;
  Lease c(*impl_, ctx);
  ConnBatch(*c, ctx, st, elements, outcome);
}

std::unique_ptr<db::Tx> SQLiteDB::Begin(const Context& ctx) {
  if (db::Database* held = db::Held::On(this)) return held->Begin(ctx);
  return pool::BeginTx<SQLiteEngine>(impl_, ctx);
}

std::unique_ptr<db::Tx> SQLiteDB::BeginRead(const Context& ctx) {
  if (db::Database* held = db::Held::On(this)) return held->BeginRead(ctx);
  return pool::BeginTx<SQLiteEngine>(impl_, ctx, true);
}

void SQLiteDB::Ping(const Context& caller) {
  const Context ctx = pool::CallContext(caller, impl_->options.call_timeout);
  Lease c(*impl_, ctx);
  ExecPlain((*c).db, "SELECT 1");
}

void SQLiteDB::Close() {
  if (impl_->checkpointer) impl_->checkpointer->Stop();
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  impl_->open -= static_cast<int>(impl_->idle.size());
  drop.swap(impl_->idle);
}

void SQLiteDB::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(impl_->mu);
  drop = impl_->TakeStale();
}

PoolStats SQLiteDB::Stats() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->open, static_cast<int>(impl_->idle.size()), 0};
}

const std::string& SQLiteDB::Path() const { return impl_->path; }

void EnsureSQLiteDirectory(std::string_view path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path().lexically_normal();
  if (dir.empty() || dir == ".") return;
  // Each missing component is made with mode 0755 (less the umask).
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) {
      std::error_code ec;
      if (std::filesystem::is_directory(cur, ec)) continue;
      errno = ENOTDIR;
    }
    throw Error::Plain(
        fmt::format("create sqlite data directory: mkdir {}: {}", cur.string(), std::generic_category().message(errno)),
        "PathError");
  }
}

std::unique_ptr<SQLiteDB> NewSQLiteDB(std::string_view path) {
  EnsureSQLiteDirectory(path);
  std::unique_ptr<SQLiteDB> db;
  try {
    db = std::make_unique<SQLiteDB>(std::string(path), SQLiteOptions{});
  } catch (...) {
    RethrowWrapped("open sqlite database");
  }
  try {
    db->Ping(Context::Background());
  } catch (...) {
    db->Close();
    RethrowWrapped("ping sqlite database");
  }
  return db;
}

}  // namespace zorv::db
