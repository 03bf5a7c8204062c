#pragma once
// Declared operations: one line per statement in a query file's X-macro list
// (backend/db/queries/<file>.def) becomes a member of the file's group, on both
// engines (see db/queries/queries.hpp):
//
//   ZORV_QUERY(GetAccount, one, models::Account, GetAccountParams)
//   ZORV_QUERY(ListAccounts, many, models::Account, platform::Uuid)
//   ZORV_QUERY(DeleteAccount, execrows, void, DeleteAccountParams)
//   ZORV_QUERY(CountUsers, one, int64_t, void)
//   ZORV_QUERY_PG(...) / ZORV_QUERY_SQLITE(...)   a statement of one engine only
//
// The kinds give the member's shape:
//   one        R Name(ctx, p)                       (no p when P is void)
//   many       std::vector<R> Name(ctx, p)
//   exec       void Name(ctx, p)                     (R is void)
//   execrows   int64_t Name(ctx, p)                  (R is void)
//   batchone   BatchOneResults<R> Name(ctx, const std::vector<P>&)
//   batchexec  BatchExecResults Name(ctx, const std::vector<P>&)   (R is void)

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "db/core/catalogue.hpp"
#include "db/core/query.hpp"

namespace zorv::db {

// The kinds as the declarations spell them.
namespace kinds {
inline constexpr Kind one = Kind::One;
inline constexpr Kind many = Kind::Many;
inline constexpr Kind exec = Kind::Exec;
inline constexpr Kind execrows = Kind::ExecRows;
inline constexpr Kind batchone = Kind::BatchOne;
inline constexpr Kind batchexec = Kind::BatchExec;
}  // namespace kinds

// Stands for the parameter of a statement that takes none.
struct NoParams {};

namespace detail {

template <class T>
struct IsListParam : std::false_type {};
template <>
struct IsListParam<std::vector<platform::Uuid>> : std::true_type {};
template <>
struct IsListParam<std::vector<std::string>> : std::true_type {};
template <>
struct IsListParam<std::vector<int64_t>> : std::true_type {};

template <Kind K, class R>
struct ResultOf {
  static_assert(K == Kind::Exec || K == Kind::ExecRows || K == Kind::BatchExec || !std::is_void_v<R>,
                "a statement of kind one, many or batchone needs a result type");
  using type = std::conditional_t<
      K == Kind::One, R,
      std::conditional_t<K == Kind::Many, std::vector<R>,
                         std::conditional_t<K == Kind::ExecRows, int64_t, void>>>;
};
template <class R>
struct ResultOf<Kind::BatchOne, R> {
  using type = BatchOneResults<R>;
};
template <class R>
struct ResultOf<Kind::BatchExec, R> {
  using type = BatchExecResults;
};

}  // namespace detail

// What a member of kind K returns for result type R.
template <Kind K, class R>
using ResultOf = typename detail::ResultOf<K, R>::type;

// What a member of kind K takes for parameter type P.
template <Kind K, class P>
using ArgOf = std::conditional_t<std::is_void_v<P>, NoParams,
                                 std::conditional_t<K == Kind::BatchOne || K == Kind::BatchExec,
                                                    std::vector<std::conditional_t<std::is_void_v<P>, int, P>>, P>>;

// The shape of P, made once per type.
template <class P>
const ParamShape& ShapeOf() {
  static const ParamShape shape = [] {
    ParamShape s;
    if constexpr (std::is_void_v<P>) {
      s.form = ParamShape::Form::None;
    } else if constexpr (detail::Record<P>) {
      s.form = ParamShape::Form::Record;
      const auto& names = detail::ColumnNames<P>();
      s.fields.assign(names.begin(), names.end());
      boost::mp11::mp_for_each<detail::Members<P>>([&](auto d) {
        using F = std::remove_cvref_t<decltype(std::declval<P&>().*d.pointer)>;
        s.lists.push_back(detail::IsListParam<F>::value);
      });
    } else {
      s.form = ParamShape::Form::Single;
      s.lists.push_back(detail::IsListParam<P>::value);
    }
    return s;
  }();
  return shape;
}

// Runs a statement of kind K.
template <Kind K, class R, class... A>
ResultOf<K, R> Execute(DBTX& db, const platform::Context& ctx, const Statement& st, const A&... p) {
  if constexpr (K == Kind::One) {
    return One<R>(db, ctx, st, p...);
  } else if constexpr (K == Kind::Many) {
    return Many<R>(db, ctx, st, p...);
  } else if constexpr (K == Kind::Exec) {
    Exec(db, ctx, st, p...);
  } else if constexpr (K == Kind::ExecRows) {
    return ExecRows(db, ctx, st, p...);
  } else if constexpr (K == Kind::BatchOne) {
    return BatchOne<R>(db, ctx, st, p...);
  } else {
    return BatchExec(db, ctx, st, p...);
  }
}

}  // namespace zorv::db

// One member of a statement group. The class provides `db_` (the DBTX*) and a
// static `Statements()` returning the db::StatementSet of its engine. The
// statement is looked up and checked once, on the member's first call.
#define ZORV_DB_MEMBER(Name, kind, R, P, enabled)                                                                  \
  ::zorv::db::ResultOf<::zorv::db::kinds::kind, R> Name(                                                           \
      const ::zorv::platform::Context& ctx, const ::zorv::db::ArgOf<::zorv::db::kinds::kind, P>& params) const     \
    requires(!std::is_void_v<P> && (enabled))                                                                      \
  {                                                                                                                \
    static const ::zorv::db::Statement st =                                                                        \
        Statements().Get(#Name, ::zorv::db::kinds::kind, ::zorv::db::ShapeOf<P>(), #P);                             \
    return ::zorv::db::Execute<::zorv::db::kinds::kind, R>(*db_, ctx, st, params);                                 \
  }                                                                                                                \
  ::zorv::db::ResultOf<::zorv::db::kinds::kind, R> Name(const ::zorv::platform::Context& ctx) const                \
    requires(std::is_void_v<P> && (enabled))                                                                       \
  {                                                                                                                \
    static const ::zorv::db::Statement st =                                                                        \
        Statements().Get(#Name, ::zorv::db::kinds::kind, ::zorv::db::ShapeOf<P>(), #P);                             \
    return ::zorv::db::Execute<::zorv::db::kinds::kind, R>(*db_, ctx, st);                                         \
  }

// The registry entry of one declaration (for the catalogue check).
#define ZORV_DB_DECLARATION(Name, kind, R, P, pg, sqlite) \
  ::zorv::db::Declaration{#Name, ::zorv::db::kinds::kind, pg, sqlite, #P, &::zorv::db::ShapeOf<P>()},
