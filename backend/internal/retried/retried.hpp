#pragma once
// Retried writes: a client whose answer was lost sends the same write again,
// and the change is made once. The client gives each intended change a key of
// its own (the "Idempotency-Key" request header), kept while it retries; the
// server keeps the key, a digest of the request and the first answer in the
// write's own database transaction, and answers a repeat with that answer
// without doing the write again.
//
// A route opts in by being named to Writes (its method and pattern, as
// "POST /api/receipts") and running under Writes::Once: app.cpp names the
// writes a page may send again and mounts their handlers so. A route that
// waits on anything outside the database (a file read, an outside call) is
// not named: its write transaction would be held meanwhile. For a named
// route's request that carries a key, Once
//   - opens the write transaction itself (db::Held), so that what the route's
//     service does in its own transaction is a savepoint of it;
//   - claims the key in it first: a repeat that comes while the first is still
//     being done waits for it (PostgreSQL: the claimed key's row; SQLite: the
//     one writer), then finds the key answered;
//   - runs the route with its answer held back; a 2xx answer is stored with the
//     key and committed with the write, then sent; any other answer rolls the
//     whole back (nothing was done, so a repeat may try again) and is sent;
//   - answers a key already answered with its stored status and body (and
//     "Idempotent-Replayed: true"), and a key sent before with another request
//     (method, path or body) 422 in words.
// A request without the header runs as before.
//
// Keys are kept per household for kKeepFor, and at most kKeepPerHousehold of
// them: each claim drops its household's keys past either bound, and an hourly
// sweep drops every household's old ones.

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/http.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::retried {

inline constexpr std::string_view kHeader = "Idempotency-Key";
inline constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
inline constexpr std::chrono::hours kKeepFor{48};
inline constexpr int kKeepPerHousehold = 2000;
inline constexpr std::size_t kMaxKeyLength = 255;

inline const platform::ErrorCode ErrBadKey{"the Idempotency-Key header must be 1 to 255 visible characters"};
inline const platform::ErrorCode ErrKeyReused{
    "this Idempotency-Key was sent before with a different request: a new change needs a new key"};

class Store;

class Writes {
 public:
  // `routes`: the writes done once, each "METHOD /pattern" as the router
  // matches it ("DELETE /api/transactions/{id}").
  Writes(db::Database& database, std::vector<std::string> routes);
  ~Writes();
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;

  // The middleware of a route whose writes may be sent again (see above). It
  // runs after the session check: the key belongs to the caller's household.
  [[nodiscard]] platform::Middleware Once();

  // Drops every household's keys older than kKeepFor; the number dropped.
  int64_t Sweep(const platform::Context& ctx);

 private:
  void serve(const platform::Handler& next, platform::ResponseWriter& w, platform::Request& r);
  void sweepNowAndThen(platform::ResponseWriter& w);

  db::Database& db_;
  std::set<std::string, std::less<>> routes_;
  std::unique_ptr<Store> store_;
  std::atomic<int64_t> lastSweep_{0};  // steady-clock seconds
};

}  // namespace zorv::retried
