#pragma once
// What a record header needs to describe its JSON form (namespace
// zorv::platform::json): the per-field rules and ZORV_JSON_RULES, and the
// value types a record may hold (Patch, Raw). The codec that reads and writes
// the records is json.hpp; only the files that encode or decode include it.
//
//   struct ErrorResponse {
//     std::string error;
//     std::string code;
//   };
//   BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (error, code))
//   ZORV_JSON_RULES(ErrorResponse, json::OmitEmpty("code"))

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::platform::json {

// ---------------------------------------------------------------------------
// Field rules

enum class Empty : uint8_t { kWrite, kOmit, kNull, kList };

struct FieldRule {
  std::string_view member;  // the C++ member name
  std::string_view key;     // the JSON key; empty: the member name
  Empty empty = Empty::kWrite;
};

constexpr FieldRule OmitEmpty(std::string_view member) { return {member, {}, Empty::kOmit}; }
constexpr FieldRule NullIfEmpty(std::string_view member) { return {member, {}, Empty::kNull}; }
constexpr FieldRule ListAlways(std::string_view member) { return {member, {}, Empty::kList}; }
constexpr FieldRule Rename(std::string_view member, std::string_view key, Empty empty = Empty::kWrite) {
  return {member, key, empty};
}

// Records without rules get this one.
constexpr std::array<FieldRule, 0> ZorvJsonRules(const void*) { return {}; }

// Rules of record Type, written after its BOOST_DESCRIBE_STRUCT in the same namespace.
#define ZORV_JSON_RULES(Type, ...)                                          \
  [[maybe_unused]] constexpr auto ZorvJsonRules(const Type*) {              \
    return std::to_array<::zorv::platform::json::FieldRule>({__VA_ARGS__}); \
  }

// ---------------------------------------------------------------------------
// Value types of the codec

// A member that tells apart "absent", "null" and a value (for partial updates).
template <class T>
struct Patch {
  bool present = false;    // the key was there
  std::optional<T> value;  // present and no value: null

  Patch() = default;
  Patch(T v) : present(true), value(std::move(v)) {}  // NOLINT: a value converts
  static Patch Null() {
    Patch p;
    p.present = true;
    return p;
  }
  [[nodiscard]] bool Absent() const { return !present; }
  [[nodiscard]] bool IsNull() const { return present && !value; }
  [[nodiscard]] bool HasValue() const { return value.has_value(); }
  bool operator==(const Patch&) const = default;
};

// One JSON text kept as it is, written verbatim. Decoding fills it with the
// value re-written by this codec's writer; build one from other text with Of.
struct Raw {
  std::string text;  // empty: null

  // Checks `json` and re-writes it with this codec's rules (throws
  // Error(ErrUnsupportedValue) when it is not one JSON text).
  static Raw Of(std::string_view json);
  bool operator==(const Raw&) const = default;
};

// The codec's writer (json.hpp). A type that writes itself declares
// `void WriteJSON(Writer&) const`.
class Writer;

}  // namespace zorv::platform::json
