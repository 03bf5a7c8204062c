/*
 * Lends engine instances to callers and accounts for each slot until the instance is dropped. Get
 * takes an idle instance, makes one when there is room, or waits; the resulting Lease hands it
 * back through Return, which keeps or discards it. A background thread running Fill restores the
 * minimum. The lists and counters are shared under mu_, while instances are made and discarded
 * ones destroyed with it unlocked. A Lease holds a plain pointer to its Pool, so the Pool object
 * must outlive it, even after Close.
 */
#include "internal/pdfium/pool.hpp"

#include <algorithm>
#include <utility>

namespace zorv::pdfium {

// --- Lease ---

Lease::Lease(Pool* pool, std::shared_ptr<Instance> instance) : pool_(pool), instance_(std::move(instance)) {
  instance_->SetDeadline(wasm::Clock::now() + pool_->options_.lease_time);
}

// Nulling the source's pool_ makes its later Release a no-op, so an instance is returned only
// once.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), instance_(std::move(other.instance_)) {}

Lease::~Lease() { Release(); }

void Lease::Release() noexcept {
  if (pool_ != nullptr && instance_) {
    pool_->Return(std::move(instance_));
  }
  pool_ = nullptr;
  instance_.reset();
}

// --- Pool ---

Pool::Pool(const PoolOptions& options) : options_(options) {
  // The order matters: std::clamp needs an upper bound no lower than 0. With min_idle 5 and
  // max_total 0, max_total becomes 1, min_idle 1 and max_idle at least 1.
  options_.max_total = std::max(1, options_.max_total);
  options_.min_idle = std::clamp(options_.min_idle, 0, options_.max_total);
  options_.max_idle = std::max(options_.max_idle, options_.min_idle);
}

std::unique_ptr<Pool> Pool::Open(const PoolOptions& options) {
  std::unique_ptr<Pool> pool(new Pool(options));
  for (int i = 0; i < pool->options_.min_idle; ++i) {
    pool->idle_.push_back(Instance::Create(pool->options_.instance));
    ++pool->total_;
    ++pool->created_;
  }
  // Started last, so the loop above needs no lock. The thread uses a raw pointer, which stays
  // valid because Close joins it before the members are destroyed.
  pool->filler_ = std::jthread([p = pool.get()](std::stop_token stop) { p->Fill(stop); });
  return pool;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<std::shared_ptr<Instance>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(idle_);
    // Lent instances stay in total_ until Return subtracts them.
    total_ -= static_cast<int>(dropped.size());
    discarded_ += dropped.size();
  }
  freed_.notify_all();
  if (filler_.joinable()) {
    filler_.request_stop();
    fill_.notify_all();
    filler_.join();
  }
}

// Lent instances count: they come back. Refilling only when the pool holds
// fewer than min_idle in all keeps one ready at rest (after a discard too)
// without making and throwing away a spare around every single use.
bool Pool::NeedsFillLocked() const { return !closed_ && total_ < options_.min_idle; }

// Keeps min_idle instances in the pool, making them off the callers' path.
void Pool::Fill(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!fill_.wait(lock, stop, [this] { return NeedsFillLocked(); })) {
      return;
    }
    // Reserves the slot before unlocking, so a concurrent Get cannot exceed max_total while the
    // instance is being made.
    ++creating_;
    ++total_;
    lock.unlock();
    std::shared_ptr<Instance> made;
    try {
      made = Instance::Create(options_.instance);
    } catch (const std::exception& e) {
      // Callers that need an instance try themselves and see the error.
      options_.logger.Error("start pdfium instance", {platform::ErrAttr(e)});
    }
    lock.lock();
    --creating_;
    if (!made) {
      --total_;
      freed_.notify_one();
      // Do not spin on an engine that cannot start.
      fill_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      continue;
    }
    ++created_;
    // Close may have run while the lock was released, and it has already emptied idle_.
    if (closed_) {
      --total_;
      ++discarded_;
      lock.unlock();
      made.reset();
      lock.lock();
      continue;
    }
    idle_.push_back(std::move(made));
    freed_.notify_one();
  }
}

Lease Pool::Get(const platform::Context& ctx) {
  auto deadline = platform::Context::Clock::now() + options_.wait;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
  }
  const std::stop_token stop = ctx.StopToken();
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) {
      throw platform::Error(ErrPoolClosed);
    }
    if (!idle_.empty()) {
      std::shared_ptr<Instance> inst = std::move(idle_.back());
      idle_.pop_back();
      ++lent_;
      fill_.notify_one();
      return Lease(this, std::move(inst));
    }
    // While the filler is creating, a caller waits for that instance instead of making a second.
    // If creation fails, creating_ drops to 0 and the caller tries here itself.
    if (total_ < options_.max_total && creating_ == 0) {
      ++total_;
      ++lent_;
      lock.unlock();
      try {
        std::shared_ptr<Instance> inst = Instance::Create(options_.instance);
        std::lock_guard relock(mu_);
        ++created_;
        return Lease(this, std::move(inst));
      } catch (...) {
        {
          // Unwinding has already released any lock taken in the try block, so locking again
          // cannot deadlock.
          std::lock_guard relock(mu_);
          --total_;
          --lent_;
        }
        freed_.notify_one();
        throw;
      }
    }
    ctx.Check();
    freed_.wait_until(lock, stop, deadline,
                      [this] { return closed_ || !idle_.empty() || (total_ < options_.max_total && creating_ == 0); });
    ctx.Check();
    // An instance or a free slot that appears right at the deadline is still used, and a closed
    // pool reports ErrPoolClosed from the top of the loop.
    if (platform::Context::Clock::now() >= deadline && idle_.empty() &&
        !(total_ < options_.max_total && creating_ == 0) && !closed_) {
      throw platform::Error(ErrPoolTimeout);
    }
  }
}

void Pool::Return(std::shared_ptr<Instance> instance) noexcept {
  std::shared_ptr<Instance> dropped;
  {
    std::lock_guard lock(mu_);
    --lent_;
    // Idle time must not count against a lease; the next Lease sets its own deadline.
    instance->SetDeadline(std::nullopt);
    // With max_idle 1 and two healthy leases returned, the first finds 0 idle and is kept; the
    // second finds 1, is dropped, and total_ goes from 2 to 1.
    const bool keep = !closed_ && !instance->Broken() && instance->OpenDocuments() == 0 &&
                      instance->MemoryBytes() <= options_.recycle_above &&
                      static_cast<int>(idle_.size()) < options_.max_idle;
    if (keep) {
      idle_.push_back(std::move(instance));
    } else {
      dropped = std::move(instance);
      --total_;
      ++discarded_;
    }
  }
  if (dropped) {
    // Outside the lock: logging may block. Plain recycling is not news.
    if (dropped->Broken()) {
      options_.logger.Warn("pdfium instance discarded after an engine failure",
                           {platform::StrAttr("error", dropped->Failure())});
    } else if (dropped->OpenDocuments() > 0) {
      options_.logger.Warn("pdfium instance discarded: handed back with a document open",
                           {platform::IntAttr("documents", dropped->OpenDocuments())});
    }
  }
  freed_.notify_one();
  fill_.notify_one();
  // `dropped` releases the instance (and its whole memory) outside the lock.
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.idle = static_cast<int>(idle_.size());
  s.total = total_;
  s.lent = lent_;
  s.created = created_;
  s.discarded = discarded_;
  return s;
}

}  // namespace zorv::pdfium
