/*
 * Keeps one thread-local record of the held database and the joined view over its transaction,
 * which On consults by comparing addresses.
 */
#include "db/core/held.hpp"

#include <cassert>

namespace zorv::db {

namespace {

struct Holding {
  const Database* database = nullptr;
  Database* joined = nullptr;
};
thread_local Holding current;

}  // namespace

Held::Held(Database& database, const platform::Context& ctx) : database_(database) {
  assert(current.database == nullptr && "one hold per thread");
  tx_ = database.Begin(ctx);
  joined_ = std::make_unique<Joined>(*tx_);
  // Published only after Begin returns, so On still gives null while the real transaction is being
  // opened.
  current = Holding{&database_, joined_.get()};
  holding_ = true;
}

Held::~Held() {
  release();
  tx_.reset();  // an open transaction rolls back when destroyed
}

void Held::release() {
  // After Commit this thread may have a newer hold; the flag keeps this object's destructor from
  // clearing it.
  if (holding_) current = Holding{};
  holding_ = false;
}

void Held::Commit() {
  // Let go first, so the thread's record is cleared even if the commit throws.
  release();
  tx_->Commit();
}

Database* Held::On(const Database* database) {
  return current.database == database ? current.joined : nullptr;
}

}  // namespace zorv::db
