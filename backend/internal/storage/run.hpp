#pragma once
// How a repository runs a statement (or a few, or a transaction): a failure
// comes back wrapped with the operation's words ("get account: ..."), except
// the database kinds the caller names, which become the domain's own errors.
//
//   storage::Run("get account", storage::NoRow(ErrNotFound), [&] { return q_.GetAccount(ctx, p); });
//   storage::Run("create stack", storage::Unique(ErrDuplicateStackName), [&] { ... });
//   auto row = storage::Find("update account", [&] { return q_.UpdateAccount(ctx, p); });  // nullopt: no row
//
// A rule's domain error is thrown fresh, with its own message only; Keep(code)
// lets an error of that code through unwrapped.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/core/errors.hpp"
#include "db/core/query.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::storage {

// One rule: an error that carries `kind` becomes `error` (null: goes on as it is).
struct Rule {
  const platform::ErrorCode* kind;
  const platform::ErrorCode* error;
};

inline Rule NoRow(const platform::ErrorCode& error) { return {&db::ErrNoRows, &error}; }
inline Rule Unique(const platform::ErrorCode& error) { return {&db::ErrUniqueViolation, &error}; }
inline Rule ForeignKey(const platform::ErrorCode& error) { return {&db::ErrForeignKeyViolation, &error}; }
inline Rule Check(const platform::ErrorCode& error) { return {&db::ErrCheckViolation, &error}; }
inline Rule Keep(const platform::ErrorCode& code) { return {&code, nullptr}; }

namespace detail {

// Throws what `e` becomes under the first rule that names one of its codes;
// returns when none does. Called inside the handler that caught `e`.
inline void apply(const platform::Error& e, std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules) {
    if (!e.Is(*rule.kind)) continue;
    if (!rule.error) throw;
    throw platform::Error(*rule.error);
  }
}

template <class F>
auto run(std::string_view words, std::initializer_list<Rule> rules, F& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const platform::Error& e) {
    apply(e, rules);
    throw e.Wrap(words);
  } catch (...) {
    platform::RethrowWrapped(words);
  }
}

template <class F>
auto find(std::string_view words, std::initializer_list<Rule> rules, F& fn)
    -> std::optional<std::decay_t<decltype(fn())>> {
  try {
    return fn();
  } catch (const platform::Error& e) {
    apply(e, rules);
    if (!db::IsNoRows(e)) throw e.Wrap(words);
  } catch (...) {
    platform::RethrowWrapped(words);
  }
  return std::nullopt;
}

template <class R>
std::vector<std::optional<R>> findEach(std::string_view words, db::BatchOneResults<R>& results) {
  std::vector<std::optional<R>> out(results.Size());
  std::optional<platform::Error> failed;
  results.QueryRow([&](int i, R& row, const platform::Error* err) {
    if (!err) {
      out[static_cast<size_t>(i)] = std::move(row);
    } else if (!failed && !db::IsNoRows(*err)) {
      failed = err->Wrap(words);
    }
  });
  if (failed) throw *failed;
  return out;
}

}  // namespace detail

template <class F>
auto Run(std::string_view words, F&& fn) {
  return detail::run(words, {}, fn);
}
template <class F>
auto Run(std::string_view words, Rule rule, F&& fn) {
  return detail::run(words, {rule}, fn);
}
template <class F>
auto Run(std::string_view words, Rule rule, Rule other, F&& fn) {
  return detail::run(words, {rule, other}, fn);
}
template <class F>
auto Run(std::string_view words, Rule rule, Rule other, Rule third, F&& fn) {
  return detail::run(words, {rule, other, third}, fn);
}

// Run for a statement that may match no row: nullopt then, unless a rule
// names no row itself.
template <class F>
auto Find(std::string_view words, F&& fn) {
  return detail::find(words, {}, fn);
}
template <class F>
auto Find(std::string_view words, Rule rule, F&& fn) {
  return detail::find(words, {rule}, fn);
}

// The answers of a statement that looked up each of `n` values of a list at
// once, in the list's order: the `EnvelopeID` of the row whose `Place` (from
// 1) is the value's, or nullopt where none came back.
template <class Row>
auto ByPlace(size_t n, const std::vector<Row>& rows) {
  std::vector<std::optional<decltype(Row::EnvelopeID)>> out(n);
  for (const auto& r : rows) out.at(static_cast<size_t>(r.Place - 1)) = r.EnvelopeID;
  return out;
}

// Find for a batch of one-row statements (sent together): each element's
// row, or nullopt where it matched none; the first other failure is thrown.
template <class F>
auto FindEach(std::string_view words, F&& batch) {
  auto results = Run(words, batch);
  return detail::findEach(words, results);
}

}  // namespace zorv::storage
