#pragma once
// DBTX: the handle every statement runs on. A pool (or SQLite database), a
// pinned connection and an open transaction all implement it, on both engines.
// Queries hold a DBTX* and never own it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/core/statement.hpp"
#include "db/core/value.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::db {

// A non-owning reference to a callable, valid for the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& f)
  noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Engine { Postgres, SQLite };

// The current row of a result. Getters throw Error(ErrDatabase) when the
// column's value cannot be read as the asked type (or is NULL).
class RowReader {
 public:
  virtual ~RowReader() = default;
  [[nodiscard]] virtual int Columns() const = 0;
  [[nodiscard]] virtual std::string_view ColumnName(int i) const = 0;
  [[nodiscard]] virtual bool IsNull(int i) const = 0;
  [[nodiscard]] virtual bool GetBool(int i) const = 0;
  [[nodiscard]] virtual int64_t GetInt64(int i) const = 0;
  [[nodiscard]] virtual double GetDouble(int i) const = 0;
  // Valid until the reader moves to the next row.
  [[nodiscard]] virtual std::string_view GetText(int i) const = 0;
  [[nodiscard]] virtual Bytes GetBytes(int i) const = 0;
  [[nodiscard]] virtual platform::Uuid GetUuid(int i) const = 0;
  [[nodiscard]] virtual platform::Date GetDate(int i) const = 0;
  [[nodiscard]] virtual platform::Timestamp GetTimestamp(int i) const = 0;
};

class DBTX {
 public:
  virtual ~DBTX() = default;
  [[nodiscard]] virtual Engine GetEngine() const = 0;

  // Runs a statement that returns no rows; returns the affected-row count.
  virtual int64_t Exec(const platform::Context& ctx, const Statement& st, std::span<const Arg> args) = 0;
  // Runs a statement and calls `row` for each result row in order until it
  // returns false. The reader is valid only inside the call.
  virtual void Query(const platform::Context& ctx, const Statement& st, std::span<const Arg> args,
                     FunctionRef<bool(RowReader&)> row) = 0;
  // Runs the statement once per element (PostgreSQL: every element in one
  // pipelined exchange) and calls `outcome` once per element, in order, with
  // the element's first row (null when it returned none) or its failure
  // (null on success). A failing element does not stop the others.
  virtual void SendBatch(const platform::Context& ctx, const Statement& st, std::span<const std::vector<Arg>> elements,
                         FunctionRef<void(size_t index, RowReader* row, const platform::Error* err)> outcome) = 0;
};

// An open transaction, pinned to one connection until Commit or Rollback.
// Destroying an open transaction rolls it back. Rollback after Commit does
// nothing. Used by one thread at a time.
class Tx : public DBTX {
 public:
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

// The long-lived handle (PostgreSQL pool or SQLite database).
class Database : public DBTX {
 public:
  // Begins a transaction on a connection of its own (SQLite: BEGIN IMMEDIATE).
  virtual std::unique_ptr<Tx> Begin(const platform::Context& ctx) = 0;
  // Begins a read-only transaction that sees one snapshot throughout
  // (PostgreSQL: READ ONLY, REPEATABLE READ; SQLite: deferred, so it takes no
  // write lock and never blocks writers). A write inside it fails.
  virtual std::unique_ptr<Tx> BeginRead(const platform::Context& ctx) = 0;
  virtual void Ping(const platform::Context& ctx) = 0;
  // Closes idle connections and refuses new work; connections in use close when released.
  virtual void Close() = 0;
};

}  // namespace zorv::db
