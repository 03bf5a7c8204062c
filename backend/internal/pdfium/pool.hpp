#pragma once
// The pool of engine instances. It holds at most `max_total` instances, keeps
// `min_idle` ready at rest (making replacements for discarded ones in the
// background; a caller finding none idle while fewer than `max_total` exist
// makes one), lends each to one caller at a time, and lets a caller wait at
// most `wait`.
//
// Start-up opens it with the defaults (min idle 1, max idle 1, max total 2,
// 30 s) before the import service, and closes it at exit:
//   std::unique_ptr<pdfium::Pool> pool = pdfium::Pool::Open();  // failure: "init pdfium: ..."
//   ...
//   pool->Close();
// A returned instance is discarded instead of kept when it is broken, still
// has a document open, has grown past `recycle_above` bytes of memory, or
// would exceed `max_idle`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/pdfium/instance.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::pdfium {

inline const platform::ErrorCode ErrPoolTimeout{"timed out waiting for a free pdfium instance", "PoolTimeout"};
inline const platform::ErrorCode ErrPoolClosed{"pdfium pool is closed", "PoolClosed"};

struct PoolOptions {
  int min_idle = 1;
  int max_idle = 1;
  int max_total = 2;
  std::chrono::milliseconds wait{30'000};
  // How long a lease may run engine calls, from the moment it is lent.
  std::chrono::milliseconds lease_time{20'000};
  // Memory size past which a returned instance is discarded, so that one large
  // document does not keep its memory for the life of the server.
  std::uint64_t recycle_above = std::uint64_t{256} << 20;
  InstanceOptions instance;
  // Where discarded instances and failed background starts are reported.
  platform::Logger logger = platform::DefaultLogger();
};

class Pool;

// An instance lent by the pool; handed back when the lease ends. Close every
// Document opened on it first.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Instance& operator*() const { return *instance_; }
  Instance* operator->() const { return instance_.get(); }
  [[nodiscard]] const std::shared_ptr<Instance>& Shared() const { return instance_; }
  // Hands the instance back now.
  void Release() noexcept;

 private:
  friend class Pool;
  Lease(Pool* pool, std::shared_ptr<Instance> instance);
  Pool* pool_;
  std::shared_ptr<Instance> instance_;
};

class Pool {
 public:
  // Creates the first `min_idle` instances; throws when the engine cannot start.
  static std::unique_ptr<Pool> Open(const PoolOptions& options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Lends an instance, waiting at most the pool's wait (less when ctx ends
  // earlier, or is cancelled: a caller whose client has gone stops waiting).
  // Throws ErrPoolTimeout, ErrPoolClosed, the context's error, or the error
  // of creating an instance.
  Lease Get(const platform::Context& ctx);
  Lease Get() { return Get(platform::Context::Background()); }

  // Discards the idle instances and refuses further Gets; leases still out are
  // discarded when they come back. Idempotent.
  void Close();

  struct Stats {
    int idle = 0;
    int total = 0;  // idle + lent + being created
    int lent = 0;
    std::uint64_t created = 0;
    std::uint64_t discarded = 0;
  };
  [[nodiscard]] Stats GetStats() const;

 private:
  friend class Lease;
  explicit Pool(const PoolOptions& options);
  void Return(std::shared_ptr<Instance> instance) noexcept;
  void Fill(std::stop_token stop);
  [[nodiscard]] bool NeedsFillLocked() const;

  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;  // an instance became idle, or room to create one
  std::condition_variable_any fill_;   // the filler may have work
  std::vector<std::shared_ptr<Instance>> idle_;
  int total_ = 0;
  int lent_ = 0;
  int creating_ = 0;
  std::uint64_t created_ = 0;
  std::uint64_t discarded_ = 0;
  bool closed_ = false;
  std::jthread filler_;
};

}  // namespace zorv::pdfium
