/*
 * Runs typed statements over a DBTX and turns rows back into C++ values. Each function checks the
 * statement's kind, converts its parameters with ToArgs or BatchElements, and passes a callback
 * that reads rows through a Reader. Single statements throw on failure, while the batch functions
 * store a failure reported for an element in that element's slot. Field names drive both
 * directions, so a record's described members must match the SQL names after SnakeName.
 */
#pragma once
// The typed statement functions that Queries build on, and the mapping of
// Boost.Describe records to parameters and result columns (by name):
//   Account Queries::GetAccount(const platform::Context& ctx, const GetAccountParams& p) const {
//     return db::One<Account>(db(), ctx, kGetAccount, p);
//   }

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <boost/pfr/core.hpp>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/core/dbtx.hpp"
#include "db/core/errors.hpp"

namespace zorv::db {

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

// Throws the error for a statement used with the wrong typed function.
[[noreturn]] void WrongKind(const Statement& st, Kind want);
[[noreturn]] void ScanFailure(std::string_view column, std::string_view what);
// Index of each of `names` among the result columns; throws when a name is
// missing or the result has columns no field takes.
void MatchColumns(const RowReader& r, std::span<const std::string> names, int* idx);

// Called ahead of each Query, Exec and SendBatch below, so a statement of the wrong kind never
// reaches the database.
inline void CheckKind(const Statement& st, Kind want) {
  if (st.GetKind() != want) WrongKind(st, want);
}

template <class T>
Value ToValue(const T& v) {
  // An empty optional binds as NULL; a filled one is converted again by its inner type.
  if constexpr (IsOptional<T>::value) {
    if (!v) return Null{};
    // The order of the branches matters: bool is also an integral type, so it has to be tested
    // before the integers or it would be bound as a number.
    return ToValue(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Text, bytes and lists are handed on as views of the parameter, so the source must stay alive
    // for as long as the Value is in use.
    return std::string_view(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::span<const std::uint8_t>(v);
  } else if constexpr (std::is_same_v<T, platform::Uuid> || std::is_same_v<T, platform::Date> ||
                       std::is_same_v<T, platform::Timestamp>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::vector<platform::Uuid>>) {
    return std::span<const platform::Uuid>(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return std::span<const std::string>(v);
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    return std::span<const int64_t>(v);
  } else {
    // The condition depends on T, so it fails the build only for a type that really reaches this
    // branch. A plain false could be rejected even when the branch is never used.
    static_assert(sizeof(T) == 0, "type cannot be bound as a statement parameter");
  }
}

template <class T>
void ReadValue(const RowReader& r, int i, T& out) {
  // The types are matched exactly here, unlike in ToValue: an int16_t field can be bound but does
  // not compile as a result field.
  if constexpr (IsOptional<T>::value) {
    if (r.IsNull(i)) {
      out.reset();
    } else {
      typename T::value_type v{};
      // The inner read repeats the NULL test, which passes here, and applies the same conversions
      // and range checks as a plain field.
      ReadValue(r, i, v);
      out = std::move(v);
    }
  } else {
    // A NULL is refused instead of becoming zero or empty text; a field for a nullable column has
    // to be a std::optional.
    if (r.IsNull(i)) ScanFailure(r.ColumnName(i), "NULL read into a field that cannot hold it");
    if constexpr (std::is_same_v<T, bool>) {
      out = r.GetBool(i);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out = r.GetInt64(i);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      int64_t v = r.GetInt64(i);
      // Checked before narrowing: 2147483648 is reported as an error rather than stored as a
      // different number.
      if (v < INT32_MIN || v > INT32_MAX) ScanFailure(r.ColumnName(i), "value out of the 32-bit range");
      out = static_cast<int32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
      out = r.GetDouble(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out = std::string(r.GetText(i));
    } else if constexpr (std::is_same_v<T, Bytes>) {
      out = r.GetBytes(i);
    } else if constexpr (std::is_same_v<T, platform::Uuid>) {
      out = r.GetUuid(i);
    } else if constexpr (std::is_same_v<T, platform::Date>) {
      out = r.GetDate(i);
    } else if constexpr (std::is_same_v<T, platform::Timestamp>) {
      out = r.GetTimestamp(i);
    } else {
      static_assert(sizeof(T) == 0, "type cannot be read from a result column");
    }
  }
}

// The public members in the order of the describe list, without inherited ones. Names, arguments
// and column indexes all follow this one order, which is what lets them share a running index.
template <Record T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// The column names of a record's fields, computed once per type. Every
// record bound or read passes here, so a field left out of its
// BOOST_DESCRIBE_STRUCT list fails the build instead of going unbound.
template <Record T>
const std::array<std::string, boost::mp11::mp_size<Members<T>>::value>& ColumnNames() {
  static_assert(boost::mp11::mp_size<Members<T>>::value == boost::pfr::tuple_size_v<T>,
                "BOOST_DESCRIBE_STRUCT of this record must list every field");
  // A function-local static is initialized once even when several threads arrive together, and
  // callers can keep references to the names.
  static const auto names = [] {
    std::array<std::string, boost::mp11::mp_size<Members<T>>::value> out;
    size_t i = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { out[i++] = SnakeName(d.name); });
    return out;
  }();
  return names;
}

// The parameters of a Params record (field order), a lone value, or none.
template <class P>
auto ToArgs(const P& p) {
  if constexpr (Record<P>) {
    // This refers to the static array, so the names outlive each Arg built from them.
    const auto& names = ColumnNames<P>();
    std::array<Arg, boost::mp11::mp_size<Members<P>>::value> out;
    size_t i = 0;
    boost::mp11::mp_for_each<Members<P>>([&](auto d) {
      out[i] = Arg{names[i], ToValue(p.*d.pointer)};
      ++i;
    });
    return out;
  } else {
    // A lone value has no field name to offer, so its Arg carries an empty one.
    return std::array<Arg, 1>{Arg{"", ToValue(p)}};
  }
}

// The parameters of each element of a batch, in list order.
template <class P>
std::vector<std::vector<Arg>> BatchElements(const std::vector<P>& items) {
  std::vector<std::vector<Arg>> elements;
  elements.reserve(items.size());
  // Iterates by reference because the values can view an element's own strings; views into a
  // per-loop copy would dangle before the batch is sent. The caller's list must also stay
  // unchanged until then.
  for (const auto& p : items) {
    auto a = ToArgs(p);
    elements.emplace_back(a.begin(), a.end());
  }
  return elements;
}

// Reads results of type R: a record (fields by column name) or a single value.
template <class R>
class Reader {
 public:
  // Matches names on the first row and reuses the indexes for later ones, so a Reader serves the
  // results of one statement only. R must be default-constructible, as each row is read into a
  // fresh value.
  R Read(const RowReader& r) {
    R out{};
    if constexpr (Record<R>) {
      if (!bound_) {
        MatchColumns(r, ColumnNames<R>(), idx_.data());
        // Set only after MatchColumns returns. If it throws and the caller goes on to another row,
        // as BatchOne does, the match is tried again instead of reading through unfinished
        // indexes.
        bound_ = true;
      }
      size_t i = 0;
      boost::mp11::mp_for_each<Members<R>>([&](auto d) { ReadValue(r, idx_[i++], out.*d.pointer); });
    } else {
      // A single value has no field name to match, so the column is taken by position and more
      // than one would be ambiguous.
      if (r.Columns() != 1) ScanFailure("", "a single-value result needs exactly one column");
      ReadValue(r, 0, out);
    }
    return out;
  }

 private:
  bool bound_ = false;
  // One slot per field for a record, and no slots for a single value, which is read from column 0.
  std::array<int,
             [] {
               if constexpr (Record<R>) {
                 return boost::mp11::mp_size<Members<R>>::value;
               } else {
                 return 0;
               }
             }()>
      idx_{};
};

}  // namespace detail

// ---- the statement kinds ----

template <class R, class P>
R One(DBTX& db, const platform::Context& ctx, const Statement& st, const P& params) {
  detail::CheckKind(st, Kind::One);
  auto args = detail::ToArgs(params);
  // Stays empty until a row arrives, which tells "no row" apart from a row of default values.
  std::optional<R> out;
  detail::Reader<R> reader;
  db.Query(ctx, st, args, [&](RowReader& r) {
    out = reader.Read(r);
    // Asks for no more rows: the first one is the answer, and further rows are not treated as an
    // error.
    return false;
  });
  if (!out) throw platform::Error(ErrNoRows);
  return std::move(*out);
}
template <class R>
R One(DBTX& db, const platform::Context& ctx, const Statement& st) {
  detail::CheckKind(st, Kind::One);
  std::optional<R> out;
  detail::Reader<R> reader;
  db.Query(ctx, st, {}, [&](RowReader& r) {
    // Same contract as the overload with parameters: the first row wins, and no row at all ends in
    // ErrNoRows.
    out = reader.Read(r);
    return false;
  });
  if (!out) throw platform::Error(ErrNoRows);
  return std::move(*out);
}

template <class R>
std::vector<R> Many(DBTX& db, const platform::Context& ctx, const Statement& st, std::span<const Arg> args) {
  // The other two overloads end here, so this is their kind check as well. A result without rows
  // gives an empty vector, not ErrNoRows.
  detail::CheckKind(st, Kind::Many);
  std::vector<R> out;
  detail::Reader<R> reader;
  db.Query(ctx, st, args, [&](RowReader& r) {
    out.push_back(reader.Read(r));
    return true;
  });
  return out;
}
template <class R, class P>
std::vector<R> Many(DBTX& db, const platform::Context& ctx, const Statement& st, const P& params) {
  auto args = detail::ToArgs(params);
  // The explicit span selects the overload above. Passing the array itself would match this
  // template again, and an array of Arg cannot be bound as a parameter.
  return Many<R>(db, ctx, st, std::span<const Arg>(args));
}
template <class R>
std::vector<R> Many(DBTX& db, const platform::Context& ctx, const Statement& st) {
  return Many<R>(db, ctx, st, std::span<const Arg>{});
}

template <class P>
void Exec(DBTX& db, const platform::Context& ctx, const Statement& st, const P& params) {
  detail::CheckKind(st, Kind::Exec);
  auto args = detail::ToArgs(params);
  // The count returned by the database is dropped; a statement whose count matters has to be of
  // kind ExecRows.
  db.Exec(ctx, st, args);
}
inline void Exec(DBTX& db, const platform::Context& ctx, const Statement& st) {
  detail::CheckKind(st, Kind::Exec);
  db.Exec(ctx, st, {});
}

template <class P>
int64_t ExecRows(DBTX& db, const platform::Context& ctx, const Statement& st, const P& params) {
  detail::CheckKind(st, Kind::ExecRows);
  auto args = detail::ToArgs(params);
  // Hands back the count that DBTX::Exec reports, where Exec above ignores it.
  return db.Exec(ctx, st, args);
}
inline int64_t ExecRows(DBTX& db, const platform::Context& ctx, const Statement& st) {
  detail::CheckKind(st, Kind::ExecRows);
  return db.Exec(ctx, st, {});
}

// The outcome of a "batchone" statement: one result or failure per element.
template <class R>
class BatchOneResults {
 public:
  // Calls fn(index, result, failure) once per element, in order; failure is
  // null on success (the result is then empty). fn may be empty.
  void QueryRow(const std::function<void(int, R&, const platform::Error*)>& fn) {
    for (size_t i = 0; i < rows_.size(); ++i) {
      // The statements have already run, so this only replays stored outcomes. The result is
      // passed as a mutable reference: fn may move it out, and a second pass would then see the
      // moved-from value.
      if (fn) fn(static_cast<int>(i), rows_[i], errs_[i] ? &*errs_[i] : nullptr);
    }
  }
  [[nodiscard]] size_t Size() const { return rows_.size(); }

 private:
  template <class T, class P>
  friend BatchOneResults<T> BatchOne(DBTX&, const platform::Context&, const Statement&, const std::vector<P>&);
  // Runs parallel to errs_: index i in both belongs to element i of the batch, and a set error
  // means the row here is only a default value.
  std::vector<R> rows_;
  std::vector<std::optional<platform::Error>> errs_;
};

// The outcome of a "batchexec" statement: one failure (or none) per element.
class BatchExecResults {
 public:
  void Exec(const std::function<void(int, const platform::Error*)>& fn) {
    // Reports what BatchExec collected and sends nothing, so it can be called again with the same
    // outcome.
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (fn) fn(static_cast<int>(i), errs_[i] ? &*errs_[i] : nullptr);
    }
  }
  [[nodiscard]] size_t Size() const { return errs_.size(); }

 private:
  template <class P>
  friend BatchExecResults BatchExec(DBTX&, const platform::Context&, const Statement&, const std::vector<P>&);
  std::vector<std::optional<platform::Error>> errs_;
};

template <class R, class P>
BatchOneResults<R> BatchOne(DBTX& db, const platform::Context& ctx, const Statement& st, const std::vector<P>& items) {
  detail::CheckKind(st, Kind::BatchOne);
  auto elements = detail::BatchElements(items);
  BatchOneResults<R> out;
  // Both lists get their full size before sending, so the callback can store by index whatever
  // order the outcomes arrive in.
  out.rows_.resize(items.size());
  out.errs_.resize(items.size());
  detail::Reader<R> reader;
  db.SendBatch(ctx, st, elements, [&](size_t i, RowReader* row, const platform::Error* err) {
    if (err) {
      out.errs_[i] = *err;
    } else if (!row) {
      // An element without a row counts as failed, just as One throws for it, but the other
      // elements keep their results.
      out.errs_[i] = platform::Error(ErrNoRows);
    } else {
      // A row that cannot be read fails its own element only, and the database error does not
      // travel out through SendBatch. Exceptions of other types still do.
      try {
        out.rows_[i] = reader.Read(*row);
      } catch (const platform::Error& e) {
        out.errs_[i] = e;
      }
    }
  });
  return out;
}

template <class P>
BatchExecResults BatchExec(DBTX& db, const platform::Context& ctx, const Statement& st, const std::vector<P>& items) {
  detail::CheckKind(st, Kind::BatchExec);
  auto elements = detail::BatchElements(items);
  BatchExecResults out;
  out.errs_.resize(items.size());
  db.SendBatch(ctx, st, elements, [&](size_t i, RowReader*, const platform::Error* err) {
    // Copied because the results outlive the callback; an element without an error keeps an empty
    // slot. Rows are ignored.
    if (err) out.errs_[i] = *err;
  });
  return out;
}

}  // namespace zorv::db
