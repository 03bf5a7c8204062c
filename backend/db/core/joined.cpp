/*
 * Forwards statements to a transaction that is already open and models nested transactions as
 * savepoints in it. Joined::Begin creates a Savepoint, whose constructor issues its SQL at once;
 * Commit or Rollback later ends it on the same transaction. Nothing here commits the enclosing
 * transaction, so released work still depends on its outcome.
 */
#include "db/core/joined.hpp"

#include <fmt/format.h>

#include <string>

namespace zorv::db {

namespace {

class Savepoint final : public Tx {
 public:
  Savepoint(Tx& tx, const platform::Context& ctx, int n) : tx_(tx), ctx_(ctx), name_(fmt::format("joined_{}", n)) {
    run("SAVEPOINT");
  }
  ~Savepoint() override {
    // A savepoint left open is rolled back here. The catch is needed because an exception leaving
    // a destructor would end the program.
    if (open_) {
      try {
        Rollback();
      } catch (...) {
        // The enclosing transaction's own rollback undoes it all.
      }
    }
  }
  [[nodiscard]] Engine GetEngine() const override { return tx_.GetEngine(); }
  int64_t Exec(const platform::Context& ctx, const Statement& st, std::span<const Arg> args) override {
    return tx_.Exec(ctx, st, args);
  }
  void Query(const platform::Context& ctx, const Statement& st, std::span<const Arg> args,
             FunctionRef<bool(RowReader&)> row) override {
    tx_.Query(ctx, st, args, row);
  }
  void SendBatch(const platform::Context& ctx, const Statement& st, std::span<const std::vector<Arg>> elements,
                 FunctionRef<void(size_t, RowReader*, const platform::Error*)> outcome) override {
    tx_.SendBatch(ctx, st, elements, outcome);
  }
  void Commit() override {
    if (!open_) return;
    // Cleared before the SQL runs, so a failed release is not followed by a rollback from the
    // destructor, and a second call does nothing.
    open_ = false;
    run("RELEASE SAVEPOINT");
  }
  void Rollback() override {
    if (!open_) return;
    open_ = false;
    // Rolling back to a savepoint undoes the work but leaves the savepoint defined, so the release
    // after it is what removes it.
    run("ROLLBACK TO SAVEPOINT");
    run("RELEASE SAVEPOINT");
  }

 private:
  void run(std::string_view verb) {
    // For the first savepoint of a Joined, the line after the header reads "SAVEPOINT joined_1".
    const std::string text = fmt::format("-- name: Savepoint :exec\n{} {}\n", verb, name_);
    tx_.Exec(ctx_, Statement(text), {});
  }
  Tx& tx_;
  // Held by value because the destructor may still need it after the argument given to Begin is
  // gone.
  const platform::Context ctx_;
  std::string name_;
  bool open_ = true;
};

}  // namespace

int64_t Joined::Exec(const platform::Context& ctx, const Statement& st, std::span<const Arg> args) {
  return tx_.Exec(ctx, st, args);
}

void Joined::Query(const platform::Context& ctx, const Statement& st, std::span<const Arg> args,
                   FunctionRef<bool(RowReader&)> row) {
  tx_.Query(ctx, st, args, row);
}

void Joined::SendBatch(const platform::Context& ctx, const Statement& st, std::span<const std::vector<Arg>> elements,
                       FunctionRef<void(size_t, RowReader*, const platform::Error*)> outcome) {
  tx_.SendBatch(ctx, st, elements, outcome);
}

std::unique_ptr<Tx> Joined::Begin(const platform::Context& ctx) {
  // Counts up and never reuses a number within this Joined, so nested savepoints get distinct
  // names and a rollback reaches its own.
  return std::make_unique<Savepoint>(tx_, ctx, ++savepoints_);
}

std::unique_ptr<Tx> Joined::BeginRead(const platform::Context& ctx) { return Begin(ctx); }

}  // namespace zorv::db
