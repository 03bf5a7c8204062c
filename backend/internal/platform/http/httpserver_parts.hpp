#pragma once
// The parts of the HTTP server (httpserver.hpp) that its source files share.
// The server is compiled as four objects: the server itself
// (httpserver.cpp), a connection's life (httpserver_conn.cpp), reading its
// requests (httpserver_read.cpp) and writing their answers
// (httpserver_write.cpp). Beast's and Asio's operations are generated once
// per stream and completion handler, which makes them most of the server's
// compile time; each side generates its own, beside the others.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/platform/core/fair_line.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/http/request_reader.hpp"

namespace zorv::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace httpserve {

// Answers are sent whole up to this size; beyond it (or on Flush) they stream.
inline constexpr std::size_t kStreamThreshold = 64 * 1024;
// The first bytes of every body that the body budget does not count, so
// that ordinary requests never meet it; the budget is taken in steps of the
// same size.
inline constexpr std::int64_t kUncountedBodyBytes = 64 * 1024;
// After an answer that left request bytes unread: how long and how much the
// server keeps reading (and discarding) before it closes the connection.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 4 << 20;

// Runs posted work on up to a given number of threads, started as the work
// needs them: a post that finds no idle thread starts one, until the most are
// running (then the work waits its turn), and a started thread stays. A server
// that never sees more than a few requests at once keeps a few threads rather
// than starting the most for nothing. Work is posted for a party (the
// connection's client key) and taken as a FairLine gives it: in order within
// a party, round the parties waiting, so one client's many requests do not
// keep another's behind them all (behind a proxy, all its clients are one). The thread that went idle last is woken
// first, so under light load the same few threads
// (warm in cache and on their CPUs) serve request after request instead of
// the whole pool taking turns.
class WorkerPool {
 public:
  // One thread now, up to `most` as the work needs them.
  void Start(int most) {
    std::lock_guard lock(mu_);
    most_ = static_cast<std::size_t>(std::max(1, most));
    Spawn();
  }
  void Post(const std::string& party, std::function<void()> f) {
    Slot* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      queue_.Push(party, std::move(f));
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
        wake->woken = true;
      } else if (threads_.size() < most_) {
        try {
          Spawn();  // takes the work once this lock is released
        } catch (const std::system_error&) {
          // No thread to spare: a running one takes the work when it is free.
        }
      }
    }
    if (wake != nullptr) wake->cv.notify_one();
  }
  // Drops queued work and waits for running work, up to `deadline` when one
  // is given. Returns false when work was still running then: its threads
  // are left to finish on their own (detached), and the pool must outlive them.
  bool Stop(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    stop_ = true;
    std::vector<std::function<void()>> dropped = queue_.Clear();
    for (Slot* s : idle_) s->cv.notify_one();
    idle_.clear();
    bool all = true;
    if (deadline) {
      all = exited_cv_.wait_until(lock, *deadline, [&] { return exited_ == threads_.size(); });
    }
    lock.unlock();
    dropped.clear();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      if (all || slots_[i]->exited) {
        threads_[i].join();
      } else {
        threads_[i].detach();
      }
    }
    threads_.clear();
    // The slots stay: a Post that picked one just before the stop may still notify it.
    return all;
  }

 private:
  // Starts one more thread; under mu_. Once stop_ is set no thread starts, so
  // Stop reads threads_ without the lock.
  void Spawn() {
    slots_.push_back(std::make_unique<Slot>());
    Slot* slot = slots_.back().get();
    try {
      threads_.emplace_back([this, slot] { Loop(*slot); });
    } catch (...) {
      slots_.pop_back();
      throw;
    }
  }

  struct Slot {
    std::condition_variable cv;
    bool woken = false;   // under mu_
    bool exited = false;  // under mu_
  };

  void Loop(Slot& me) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) {
        me.exited = true;
        ++exited_;
        exited_cv_.notify_all();
        return;
      }
      if (queue_.Empty()) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stop_; });
        continue;
      }
      auto [party, f] = queue_.Take();
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
      queue_.Give(party);
    }
  }

  std::mutex mu_;
  platform::FairLine<std::function<void()>> queue_;
  std::vector<Slot*> idle_;  // most recently idle last
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::condition_variable exited_cv_;
  std::size_t exited_ = 0;
  std::size_t most_ = 1;
  bool stop_ = false;
};

std::string FormatRemote(const tcp::endpoint& ep);

// The address of a connection's peer, IPv4 in IPv6 form as IPv4.
IPAddress PeerAddress(const net::ip::address& addr);

// The open connections of one client, as counted at the cap.
struct ClientConns {
  std::size_t counted = 0;  // those it holds
  std::size_t leaving = 0;  // those picked to make room, still closing
};

// The Date of an answer made now; made once a second per thread.
const std::string& HttpDate();

bool StatusHasNoBody(int status);

// The status line and header fields of `res` as Beast's serializer writes
// them (fields in their order, the standard reason phrase).
std::string HeaderBytes(const http::response<http::empty_body>& res);

// The memory that request bodies hold, being read or being handled, beyond
// the first kUncountedBodyBytes of each: a server-wide limit, so that many
// clients sending large bodies at once (before any handler has looked at
// them) cannot exhaust the process's memory.
//
// A budget with a parent is a share of it: what it takes, it takes from the
// parent too (the bodies that no session check admitted share one).
class BodyBudget {
 public:
  explicit BodyBudget(std::int64_t limit, BodyBudget* parent = nullptr) : limit_(limit), parent_(parent) {}
  bool TryTake(std::int64_t n) {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (parent_ != nullptr && !parent_->TryTake(n)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give(std::int64_t n) {
    if (parent_ != nullptr) parent_->Give(n);
    used_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const std::int64_t limit_;
  BodyBudget* const parent_;
  std::atomic<std::int64_t> used_{0};
};

// What one body has taken from the budget; given back when it goes. No
// budget (a null one) covers everything.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), taken_(std::exchange(o.taken_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Makes sure a body of `size` bytes is paid for; false when the budget
  // cannot take the rest.
  bool Cover(std::uint64_t size) {
    const auto counted = static_cast<std::int64_t>(size) - kUncountedBodyBytes;
    if (budget_ == nullptr || counted <= taken_) return true;
    const std::int64_t step = (counted - taken_ + kUncountedBodyBytes - 1) / kUncountedBodyBytes * kUncountedBodyBytes;
    if (!budget_->TryTake(step)) return false;
    taken_ += step;
    return true;
  }

 private:
  void Release() {
    if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
  }
  BodyBudget* budget_ = nullptr;
  std::int64_t taken_ = 0;
};
// The read failure of a body that the budget cannot take.
inline beast::error_code BudgetExhausted() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

// A request body read whole into memory, paid for from the body budget as
// it grows. Memory is taken as bytes arrive, never ahead for a declared
// length that may never come. A body of a declared length that outgrows the
// first bytes gets room for that length at once, so that it is never copied
// to a larger block as it grows (for a moment the old block and the new one
// would both be held): the room is address space only, its pages become
// memory as the bytes are written into them.
struct BudgetedBody {
  struct value_type {
    std::string data;
    BodyCharge charge;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        length_ = static_cast<std::size_t>(*length);
        body_.data.reserve(std::min<std::size_t>(length_, kUncountedBodyBytes));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t had = body_.data.size();
      if (!body_.charge.Cover(had + n)) {
        ec = BudgetExhausted();
        return 0;
      }
      if (had + n > body_.data.capacity() && had + n <= length_) body_.data.reserve(length_);
      body_.data.resize(had + n);
      ec = {};
      return net::buffer_copy(net::buffer(body_.data.data() + had, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t length_ = 0;  // the declared length; 0 when none was declared
  };
};

// A body handed to the handler; its memory stays charged until the request goes.
class HeldBody : public platform::StringBodyReader {
 public:
  explicit HeldBody(BudgetedBody::value_type&& body)
      : platform::StringBodyReader(std::move(body.data)), charge_(std::move(body.charge)) {}

 private:
  BodyCharge charge_;
};

// What each connection holds in memory of the answers its client has not
// taken yet: its pieces waiting to be written and the buffer its spool file
// is read into. Beyond it, an answer's bytes wait in the connection's spool
// file (an unlinked temporary file), read back as the client takes them.
inline constexpr std::int64_t kAnswerMemory = 256 * 1024;
// How much of a spool file is read at a time (counted in kAnswerMemory).
inline constexpr std::size_t kSpoolRead = 64 * 1024;

// The bytes of answers waiting in spool files: bounded in all and, by a
// quarter of that, for each party (a household, or the client's address
// when nobody is signed in). The bounds are judged when an answer begins
// (Admits): one that would pass them is refused before its status line. What
// an answer that has begun adds is taken all the same (Take), so that no
// answer is ever cut for them. Also counts what answers hold in memory, for
// tests to observe.
class SpoolBudget {
 public:
  explicit SpoolBudget(std::int64_t total) : total_(total), each_(std::max<std::int64_t>(total / 4, 1)) {}

  // Whether `n` more bytes of `party` fit (always, with no bound).
  bool Admits(const std::string& party, std::int64_t n) {
    if (total_ <= 0) return true;
    std::lock_guard lock(mu_);
    auto it = parties_.find(party);
    const std::int64_t had = it == parties_.end() ? 0 : it->second;
    return had + n <= each_ && used_ + n <= total_;
  }
  void Take(const std::string& party, std::int64_t n) {
    std::lock_guard lock(mu_);
    used_ += n;
    parties_[party] += n;
    most_ = std::max(most_, used_);
  }
  void Give(const std::string& party, std::int64_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
    auto it = parties_.find(party);
    if (it != parties_.end() && (it->second -= n) <= 0) parties_.erase(it);
  }
  void AddMemory(std::int64_t n) {
    const std::int64_t now = memory_.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t most = most_memory_.load(std::memory_order_relaxed);
    while (now > most && !most_memory_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
  }
  void GiveMemory(std::int64_t n) { memory_.fetch_sub(n, std::memory_order_relaxed); }

  struct Counts {
    std::int64_t spooled = 0;
    std::int64_t most_spooled = 0;
    std::int64_t memory = 0;
    std::int64_t most_memory = 0;
  };
  Counts Observe() {
    std::lock_guard lock(mu_);
    return {used_, most_, memory_.load(), most_memory_.load()};
  }

 private:
  const std::int64_t total_;
  const std::int64_t each_;
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> parties_;
  std::int64_t used_ = 0;
  std::int64_t most_ = 0;
  std::atomic<std::int64_t> memory_{0};
  std::atomic<std::int64_t> most_memory_{0};
};

// A connection's spool file. The answer being written appends to it (on
// its handler thread; one answer at a time), the I/O thread reads it back
// and gives what it has sent back to the file system; the file is closed
// once the answer is out.
struct Spool {
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();
  int fd = -1;                          // -1 until the first bytes go to it
  std::uint64_t end = 0;                // where the next bytes go (the writer's)
  std::atomic<std::int64_t> memory{0};  // what the connection holds in memory (kAnswerMemory)
};

// How far a client waiting on an answer is ahead of the minimum send rate:
// it has paid for the wait up to `paid_until` (steady clock ticks) with the
// bytes counted so far. The bytes its side could take at once when the wait
// began (the first fill of its socket buffers: FirstFill) pay for the time
// until they were seen taken, never ahead of it, and what it takes beyond
// them ahead of the rate counts for at most kSendCreditCap: a client that
// takes its first bytes and then nothing is behind soon after the grace, a
// fast one within its window never is, and one that reads slowly and
// pauses now and then is not.
inline constexpr auto kSendCreditCap = std::chrono::seconds(15);

// The first fill of a wait that began at `since`, as known so far (`fill`),
// after a look at `now` that saw `taken` bytes taken and `window` bytes of
// window still advertised. A client's window opens while the first bytes
// arrive (an unread one with the kernel's default buffer advertises about
// 64 KB when the wait begins and swallows about twice that), so while the
// wait is young (kFirstFillSettles) what its side could take at once is
// what it has taken plus the window it still advertises, up to the window
// it advertised when the wait began (`start`) and as much again (64 KB at
// least). After that the fill stays: what a reader takes later is its
// reading. Fill bytes still pay for the time until they were seen taken, so
// a raised fill only takes away credit ahead: a fast reader that stops
// early loses at most the bounded raise of it.
inline constexpr auto kFirstFillSettles = std::chrono::seconds(2);
inline std::uint64_t FirstFill(std::uint64_t fill, std::uint64_t start, std::uint64_t taken, std::uint64_t window,
                               Clock::rep since, Clock::rep now) {
  if (now - since > std::chrono::duration_cast<Clock::duration>(kFirstFillSettles).count()) return fill;
  const std::uint64_t most = start + std::max<std::uint64_t>(start, std::uint64_t{64} << 10);
  return std::max(fill, std::min(taken + window, most));
}
struct SendPace {
  Clock::rep paid_until = 0;
  std::uint64_t counted = 0;

  // A wait that begins at `since` (the grace is paid for).
  void Begin(Clock::rep since, Clock::duration grace) { *this = {since + grace.count(), 0}; }
  // Counts what the client has taken by `now` of the wait, of which the
  // first `fill` bytes were the first fill; true when it has fallen behind
  // `rate` bytes a second. What it is behind stays owed.
  bool Behind(std::uint64_t taken, std::uint64_t fill, Clock::rep now, std::int64_t rate) {
    if (rate <= 0) return false;
    if (taken > counted) {
      const std::uint64_t in_fill = std::min(taken, fill) - std::min(counted, fill);
      const std::uint64_t beyond = taken - counted - in_fill;
      counted = taken;
      auto ticks = [rate](std::uint64_t bytes) {
        return static_cast<long double>(bytes) / static_cast<long double>(rate) *
               static_cast<long double>(Clock::period::den) / static_cast<long double>(Clock::period::num);
      };
      long double paid = static_cast<long double>(paid_until) + ticks(in_fill);
      paid = std::max(static_cast<long double>(paid_until), std::min(paid, static_cast<long double>(now)));
      paid += ticks(beyond);
      const Clock::rep cap = now + std::chrono::duration_cast<Clock::duration>(kSendCreditCap).count();
      paid_until = paid >= static_cast<long double>(cap) ? std::max(cap, paid_until) : static_cast<Clock::rep>(paid);
    }
    return paid_until < now;
  }
};

// One answer on its way: what its writer (on a handler thread) and the
// connection's I/O thread share.
struct AnswerFlow {
  std::string party;
  std::atomic<bool> failed{false};  // the connection can take no more of it
  std::uint64_t sent = 0;           // body bytes the socket has taken (I/O thread)
};

// A piece of an answer for the I/O thread to write: bytes of its own (a
// header, a chunk's size line), then bytes held by `keep` (or lasting ones
// when `keep` is null), then a fixed tail; or the same bytes written to the
// connection's spool file, `size` of them from `file_at`. Of its bytes,
// those from `body_from` to `body_to` are the answer's body. It holds
// `memory` bytes of its connection's memory and `spooled` bytes of its
// party's spool until they are written or dropped. The last piece of an
// answer carries `done`, run once the pieces before it are out (true) or
// could not go (false).
struct AnswerPiece {
  std::string head;
  std::string_view data;
  std::shared_ptr<const void> keep;
  std::string_view tail;
  std::int64_t file_at = -1;  // -1: in memory
  std::uint64_t size = 0;
  std::uint64_t body_from = 0;
  std::uint64_t body_to = 0;
  std::uint64_t written = 0;  // I/O thread
  std::uint64_t punched = 0;  // of the spool file's bytes, those given back to the file system (I/O thread)
  std::shared_ptr<AnswerFlow> flow;
  std::shared_ptr<Spool> spool;
  SpoolBudget* budget = nullptr;
  std::int64_t memory = 0;
  std::int64_t spooled = 0;
  std::function<void(bool ok)> done;

  AnswerPiece() = default;
  AnswerPiece(AnswerPiece&& o) noexcept
      : head(std::move(o.head)),
        data(o.data),
        keep(std::move(o.keep)),
        tail(o.tail),
        file_at(std::exchange(o.file_at, -1)),
        size(std::exchange(o.size, 0)),
        body_from(o.body_from),
        body_to(o.body_to),
        written(o.written),
        punched(o.punched),
        flow(std::move(o.flow)),
        spool(std::move(o.spool)),
        budget(o.budget),
        memory(std::exchange(o.memory, 0)),
        spooled(std::exchange(o.spooled, 0)),
        done(std::exchange(o.done, nullptr)) {}
  AnswerPiece& operator=(AnswerPiece&&) = delete;
  ~AnswerPiece() { Release(); }

  // An answer's end: nothing to write.
  [[nodiscard]] bool End() const { return size == 0; }
  // Its bytes in memory from `written` on.
  [[nodiscard]] std::array<net::const_buffer, 3> Rest() const;
  // Counts `n` more bytes written: the body's among them go to flow->sent,
  // and the spooled ones are given back.
  void Wrote(std::size_t n);
  // Gives back what it holds (memory, spool), written or not.
  void Release();
};

// TLS 1.3 only, with the given certificate chain and key. ALPN offers
// "http/1.1" alone: this server speaks no HTTP/2, so a client that asks only
// for another protocol is refused in the handshake.
std::unique_ptr<net::ssl::context> NewTLSContext(const HTTPServerOptions::TLS& o);

struct Conn;

}  // namespace httpserve

struct HTTPServer::Impl {
  HTTPServerOptions opts;
  platform::Handler handler;
  // One io_context per I/O thread: a connection lives on one of them (taken
  // in turn), so its handlers never need a strand and the threads share no
  // scheduler. The acceptor lives on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::size_t next_ioc = 0;  // the acceptor's thread only
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;
  httpserve::WorkerPool workers;
  std::unique_ptr<httpserve::BodyBudget> body_budget;  // null: no budget
  // The share of it for bodies that no session check admitted; null: none.
  std::unique_ptr<httpserve::BodyBudget> unproven_budget;
  std::unique_ptr<httpserve::SpoolBudget> spool_budget;
  std::string spool_dir;  // where spool files go
  platform::Context base_ctx = platform::Context::Background().WithCancel();
  std::unique_ptr<net::ssl::context> tls;  // null: plain HTTP

  std::mutex mu;
  std::condition_variable stopped_cv;
  std::unordered_map<httpserve::Conn*, std::weak_ptr<httpserve::Conn>> conns;
  std::size_t open_conns = 0;
  // The open connections of each client counted at the cap (every peer but
  // a trusted proxy); a client goes once it has none.
  std::unordered_map<ClientKey, httpserve::ClientConns, ClientKeyHash> address_conns;
  std::atomic<bool> accept_paused{false};
  std::shared_ptr<httpserve::Conn> held;  // accepted at the cap, waiting for room
  bool started = false;
  bool stopped = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closing{false};

  void Log(std::string_view message, std::string_view error) const {
    if (opts.error_log) opts.error_log(message, error);
  }
  // The context of the next accepted connection.
  net::io_context& NextContext() {
    net::io_context& c = *iocs[next_ioc];
    next_ioc = (next_ioc + 1) % iocs.size();
    return c;
  }
  void DoAccept();
  // Counts `c` among the open connections, and among its client's. mu held.
  void AdmitLocked(const std::shared_ptr<httpserve::Conn>& c);
  // The most connections a client holds and is still never cut for room
  // while it takes its answers at the minimum rate: a browser's handful (8),
  // or a quarter of the cap when the cap is so small that that is less.
  [[nodiscard]] std::size_t KeptHandful() const {
    return std::min<std::size_t>(8, std::max<std::size_t>(1, opts.max_connections / 4));
  }
  void OnConnClosed(httpserve::Conn* c);
  // A connection may now make room (Conn::unproven_since): when a new one
  // is held at the cap, one such connection makes room for it.
  void OnIdle();
  // The connection to close to make room, marked; null when there is none.
  // Of those that have not shown they belong and those whose clients have
  // fallen behind in taking their answers, the one that has moved the
  // fewest bytes for the time spent in its present step, the longest held
  // first among equals; one that has read nothing but has bytes waiting (its
  // I/O thread has not come to them yet) is passed over, and while one
  // accepted a moment ago has sent nothing, nothing goes. When there is none
  // (and none was passed over for what could not be told at once), an
  // answer waiting for the client that holds the most connections, more
  // than KeptHandful, the one that has moved the fewest bytes for its wait
  // first when clients hold as many. mu held.
  std::shared_ptr<httpserve::Conn> PickIdleLocked();
  // A look passed over connections whose bytes were on the way, or answers
  // still taken fast enough (mu held).
  bool look_again = false;
  std::atomic<bool> looking_again{false};
  // When the last look passed some over, looks again (OnIdle) in a moment:
  // they may be able to make room once read, or once fallen behind. mu held.
  void LookAgainSoon();
  void CloseIfIdle(std::shared_ptr<httpserve::Conn> victim);
  std::function<void()> ReleaseHeldLocked(std::shared_ptr<httpserve::Conn> victim);
  // Closes the listening socket and runs `on_conn` on the I/O thread of every open connection.
  void StopAccepting(const std::function<void(httpserve::Conn&)>& on_conn);
  // Stops the handler pools (waiting for running handlers up to `deadline`)
  // and the I/O threads. False when handlers were still running.
  bool StopThreads(std::optional<Clock::time_point> deadline = std::nullopt);
};

namespace httpserve {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(HTTPServer::Impl* s, tcp::socket sock);

  HTTPServer::Impl* srv;
  // The TCP stream carries the timeouts and the socket; in TLS mode every
  // read and write goes through `tls` on top of it.
  beast::tcp_stream stream;
  std::unique_ptr<net::ssl::stream<beast::tcp_stream&>> tls;
  beast::flat_buffer buffer;
  // The header is read with `hparser`; the body then with `parser`, whole,
  // before the request goes to its handler.
  std::optional<http::request_parser<http::empty_body>> hparser;
  std::optional<http::request_parser<BudgetedBody>> parser;
  std::string remote;
  std::string local;
  Clock::time_point accepted;
  Clock::time_point req_start;
  Clock::time_point body_start;  // when the body began to be read
  bool first = true;
  bool idle = true;  // I/O thread only: waiting for the first byte of a request
  // While the connection has not shown it belongs (no complete request head
  // yet, or a body that no session check has admitted): since when it has
  // been in its present step (waiting for or reading a head, reading a
  // body), in steady clock ticks; 0 otherwise. With `step_bytes`, the bytes
  // read in that step, it is read by the acceptor to pick the connection to
  // close when the cap is reached. Written on the I/O thread.
  std::atomic<Clock::rep> unproven_since{0};
  std::atomic<std::uint64_t> step_bytes{0};
  // Every byte read from the socket so far, once its read has been seen through.
  std::atomic<std::uint64_t> read_total{0};
  // While answers are being written to the client (from the first write
  // until all that was handed over is out): since when, in steady clock
  // ticks, 0 otherwise; what the client
  // had acknowledged of the connection's bytes when the wait began, and
  // what its side could take at once (the first fill, which earns no
  // credit: its advertised window when the wait began, raised by the looks
  // while the wait is young, FirstFill). With the last look at what it has
  // acknowledged since and the account kept of it (AnswerPace), read by
  // the acceptor to pick the connection to close at the cap.
  std::atomic<Clock::rep> writing_since{0};
  std::atomic<std::uint64_t> acked_base{0};
  std::atomic<std::uint64_t> acked_fill{0};
  std::atomic<std::uint64_t> acked_window{0};  // the advertised window when the wait began
  std::atomic<std::uint64_t> acked_seen{0};
  std::atomic<Clock::rep> acked_seen_at{0};
  std::atomic<Clock::rep> paid_until{0};  // SendPace, kept under fd_mu
  std::uint64_t pace_counted = 0;         // fd_mu
  // Every byte written to the socket (fd_mu or the I/O thread, one at a
  // time), and what of them its client had not acknowledged when it was
  // closed (Unacked).
  std::atomic<std::uint64_t> wrote{0};
  std::uint64_t unacked_at_close = 0;
  std::atomic<bool> evicting{false};
  // Its peer's client key, an IPv6 one by its /64: whose share of the answer
  // budget its answers take without a session (unless a trusted proxy names
  // another client).
  std::string client;
  // The client it counts against at the cap, an IPv6 one by its /48 (null:
  // a trusted proxy, held to no share), and while it is open, that client's
  // open connections (Impl::address_conns), among which it is `leaving` once
  // picked to make room. mu.
  std::optional<ClientKey> share_key;
  ClientConns* address_conns = nullptr;
  bool leaving = false;
  // Counts it among its client's connections that are leaving, or again
  // among those it holds. mu held.
  void CountLeaving(bool leave);
  bool body_unread = false;  // the gate refused the body: it is not read
  // The pieces of answers waiting for the one being written (I/O thread).
  std::deque<AnswerPiece> out;
  bool out_busy = false;
  std::shared_ptr<AnswerPiece> current;  // the piece being written
  // What its client has not taken beyond the connection's memory
  // (kAnswerMemory), and the bytes of it last read back (I/O thread: the
  // first `read_len` of `read_buf`, from byte `read_from` of `current`).
  std::shared_ptr<Spool> spool = std::make_shared<Spool>();
  std::shared_ptr<std::vector<char>> read_buf;
  std::uint64_t read_from = 0;
  std::size_t read_len = 0;
  // Closes the connection when its client takes nothing for the write
  // timeout while a write waits; `write_round` tells one write from the
  // next; `write_acked` is what the client had acknowledged when last
  // looked at (from the wait's start), and `write_progress` when it was last
  // seen to take something (I/O thread).
  std::optional<net::steady_timer> write_timer;
  std::uint64_t write_round = 0;
  std::optional<std::uint64_t> write_acked;
  Clock::time_point write_progress{};
  void WatchWrite(std::uint64_t round);
  bool closed = false;     // written on the I/O thread under fd_mu
  bool lingering = false;  // LingerClose has begun its drain (I/O thread)
  std::mutex fd_mu;        // a worker writing straight to the socket vs. closing it
  bool force_close = false;
  bool body_too_large = false;
  bool req_keep_alive = true;
  unsigned req_version = 11;
  bool expect_continue = false;  // the client waits for "100 Continue" before it sends the body
  std::optional<platform::Request> pending;
  // The context of the request on a handler thread, cancelled once it is answered.
  std::optional<platform::Context> req_ctx;
  bool watching = false;  // the hang-up watch is waiting

  ~Conn();

  // Everything below runs on the connection's I/O thread.

  void Start();

  // Runs `op` with the stream that requests are read from and answers written to.
  template <class Op>
  void Io(Op&& op) {
    if (tls) {
      op(*tls);
    } else {
      op(stream);
    }
  }

  void WaitFirstByte();

  std::optional<Clock::time_point> ReadDeadline() const;

  void ReadHeader();

  void ReadHeaderSome();

  // One step of `p` over the connection, as Beast's own read_some does it,
  // except that the parser's exceptions become error codes (httpread::Put).
  template <class Parser, class Done>
  void ParseSome(Parser& p, Done done) {
    if (buffer.size() > 0) {
      beast::error_code ec = httpread::Put(p, buffer);
      if (ec != http::error::need_more) return done(ec);
    }
    std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
    if (room == 0) return done(beast::error_code(http::error::buffer_overflow));
    Io([&](auto& s) {
      s.async_read_some(buffer.prepare(room), [self = shared_from_this(), &p, done = std::move(done)](
                                                  beast::error_code ec, std::size_t n) mutable {
        // A TLS peer that closes without a close_notify ends the stream too.
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
          ec = net::error::eof;
          if (p.got_some()) {
            p.put_eof(ec);
          } else {
            ec = http::error::end_of_stream;
          }
          return done(ec);
        }
        if (ec) return done(ec);
        self->buffer.commit(n);
        self->step_bytes.fetch_add(n, std::memory_order_relaxed);
        self->read_total.fetch_add(n, std::memory_order_relaxed);
        self->ParseSome(p, std::move(done));
      });
    });
  }

  // A plain answer that ends the connection; bytes the client still sends
  // are drained for a moment so the answer is not lost to a reset.
  void WriteRawAndClose(int status);

  void OnHeader(beast::error_code ec);

  // The whole body is read here, on the I/O thread, before a handler thread
  // is involved: a client that sends its body slowly (or not at all) holds
  // its connection, never a handler thread.
  void StartBody();

  // Asks the body gate about the pending request, on a handler thread, and
  // goes on with its answer (OnAdmission) on this connection's I/O thread.
  // The gate has `header_timeout` from now to answer; when it could not (it
  // waited that long for a thread, or refused once the time had run out) the
  // answer is null, and the request is answered busy.
  void AskGate();
  void OnAdmission(std::optional<BodyAdmission> a);
  // Reads the body, charged to `budget`, after a "100 Continue" when the
  // client waits for one.
  void BeginBody(BodyBudget* budget);
  // Starts a step of the connection's life that may make room at the cap.
  void BeginUnprovenStep(std::uint64_t bytes_so_far);

  void ReadBody();

  // The time by which the body read in progress must have delivered more:
  // the request's read deadline, and, with a minimum rate, the start of the
  // body plus the grace plus the time its bytes so far pay for at that rate.
  // A body that keeps to the rate never meets the second.
  std::optional<Clock::time_point> BodyDeadline() const;

  template <class Next>
  void SendContinue(Next next) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(std::chrono::seconds(5));
    Io([&](auto& s) {
      net::async_write(
          s, net::buffer(kContinue),
          [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t n) mutable {
            self->wrote += n;
            next(!ec);
          });
    });
  }

  platform::Request BuildRequest(const http::request<http::empty_body>& msg);

  void Dispatch();

  // While the handler runs, a client that closes its connection cancels the
  // request's context, marking `presence` first. Only the end of the stream
  // counts: bytes of a next request (or of a body left unread) end the watch
  // and stay in the socket.
  void WatchForHangUp(std::shared_ptr<platform::ClientPresence> presence);

  // Runs the handler and answers; on a worker thread, or on the I/O thread
  // when `here` (the answer is then written from here too).
  void RunHandler(platform::Request& r, bool here);

  void AfterResponse(bool keep);

  // Writes the pieces of answers in turn (AnswerPiece), as fast as the
  // client takes them; a connection whose client takes nothing for the
  // write timeout, that is closed or that fails drops what is left
  // (DropAnswers).
  void QueueAnswer(AnswerPiece p);
  void WriteNextPiece();
  void DropAnswers();
  // Frees the buffer the spool file is read into.
  void DropReadBuffer();

  // Half-closes the connection after the answer, then discards what the
  // client still sends until it closes, a limit or a short deadline.
  void LingerClose();

  void Drain(std::size_t drained);

  void DoClose();
  // Closes the connection; an answer it is sending is cut at once, what
  // waits for its client in the kernel dropped rather than left to be sent
  // (the client sees a reset).
  void CutShort();
  // The bytes its client has acknowledged; null when the kernel cannot tell
  // or the connection is closed.
  std::optional<std::uint64_t> Acked();

  // Whether bytes from the client wait in the socket, unread; also true when
  // that cannot be told at once (the socket is being written to or closed).
  // Any thread.
  bool HasBytesWaiting();

  // An answer's write waits for the client (I/O thread): it begins, and ends.
  void BeginWriteWait();
  void EndWriteWait() { writing_since = 0; }
  // How the client of the answer waiting on it keeps up: the bytes it has
  // acknowledged since the wait began, and whether it has fallen behind the
  // minimum send rate (SendPace); the one judgement of that, wherever it is
  // made. A look less than a moment old is reused unless `fresh`. Null when
  // no answer waits or that cannot be told at once (the socket is being
  // written to or closed). Any thread.
  struct Pace {
    std::uint64_t taken = 0;
    bool behind = false;
  };
  std::optional<Pace> AnswerPace(Clock::rep now, bool fresh);
  // The bytes written to the socket that its client has not acknowledged
  // (yet): an upper bound, so that what is counted as taken never exceeds
  // what the client received. After the close, as they were then. Any
  // thread, once the I/O thread is done with the socket, or on it.
  std::uint64_t Unacked();
  std::uint64_t UnackedLocked();
};

}  // namespace httpserve
}  // namespace zorv::platform
