#pragma once
// What a record header needs to describe its JSON form (namespace
// zorv::platform::json): the per-field rules and ZORV_JSON_RULES, the value
// types a record may hold (Patch, Raw), and the entry points (Encode, Decode)
// for records whose codec is declared with ZORV_JSON_CODEC. The codec itself
// is json.hpp.
//
//   struct ErrorResponse {
//     std::string error;
//     std::string code;
//   };
//   BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (error, code))
//   ZORV_JSON_RULES(ErrorResponse, json::OmitEmpty("code"))
//   ZORV_JSON_CODEC(ErrorResponse);
//
// A declared codec is compiled once: one source of the record's package (its
// <package>_json.cpp) includes json.hpp and defines it with
// ZORV_JSON_CODEC_DEFINE(ErrorResponse). Every other file writes and reads the
// record (and a list of them) through that definition and needs only this
// header, so a change to the codec recompiles that one source instead of
// every handler. A file that writes or reads a type without a declared codec
// (a record of its own, a map) includes json.hpp; without it the program does
// not link (an undefined detail::WriteAny<T> or detail::ReadAny<T>).

#include <array>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

// A request body that cannot be read into its record.
inline const ErrorCode ErrInvalidRequestBody{"invalid request body", "InvalidRequestBody"};
// A value that JSON cannot represent (NaN, an infinity, a malformed Raw text).
inline const ErrorCode ErrUnsupportedValue{"json: unsupported value", "UnsupportedValue"};

}  // namespace zorv::platform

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

struct DecodeOptions {
  bool allow_unknown_keys = false;  // lenient: skip keys the record does not declare
  bool allow_trailing = false;      // read the first JSON value and ignore what follows
  bool allow_nul = false;           // text may hold U+0000
};
// Unknown keys skipped, text taken as it is (stored or outside data).
inline constexpr DecodeOptions kLenient{true, false, true};
// Only the first JSON value read (a request body: what follows is not examined).
inline constexpr DecodeOptions kFirstValue{false, true};

// ---------------------------------------------------------------------------
// Declared codecs

// Declares the codec of record Type (a list of them written, an optional one
// read too), after its rules in the same namespace; ZORV_JSON_CODEC_DEFINE(Type)
// (json.hpp) defines it.
#define ZORV_JSON_CODEC(Type)                                                                         \
  void ZorvJsonWrite(::zorv::platform::json::Writer& w, const Type& v);                              \
  void ZorvJsonWrite(::zorv::platform::json::Writer& w, const ::std::vector<Type>& v);               \
  void ZorvJsonRead(::zorv::platform::json::detail::Reader& r, const ::boost::json::value& j, Type& v); \
  void ZorvJsonRead(::zorv::platform::json::detail::Reader& r, const ::boost::json::value& j,        \
                    ::std::optional<Type>& v)

namespace detail {

class Reader;

// Found next to a record by argument-dependent lookup; these two only make
// the names known here.
void ZorvJsonWrite() = delete;
void ZorvJsonRead() = delete;

template <class T>
concept DeclaredWrite = requires(Writer& w, const T& v) { ZorvJsonWrite(w, v); };
template <class T>
concept DeclaredRead = requires(Reader& r, const boost::json::value& j, T& v) { ZorvJsonRead(r, j, v); };

// Any other type: defined by json.hpp.
template <class T>
void WriteAny(Writer& w, const T& v);
template <class T>
void ReadAny(Reader& r, const boost::json::value& j, T& v);

template <class T>
void WriteThunk(Writer& w, const void* v) {
  if constexpr (DeclaredWrite<T>) {
    ZorvJsonWrite(w, *static_cast<const T*>(v));
  } else {
    WriteAny(w, *static_cast<const T*>(v));
  }
}
template <class T>
void ReadThunk(Reader& r, const boost::json::value& j, void* v) {
  if constexpr (DeclaredRead<T>) {
    ZorvJsonRead(r, j, *static_cast<T*>(v));
  } else {
    ReadAny(r, j, *static_cast<T*>(v));
  }
}

using WriteFn = void (*)(Writer& w, const void* v);
using ReadFn = void (*)(Reader& r, const boost::json::value& j, void* v);
// read(src, buf, n) gives up to n bytes of a stream (0 at its end).
using ReadSome = std::size_t (*)(void* src, char* buf, std::size_t n);

// Appends the JSON text of v (written by fn) to out.
void EncodeWith(std::string& out, WriteFn fn, const void* v);
// Parses text and reads it into v with fn; throws Error(ErrInvalidRequestBody).
void DecodeWith(std::string_view text, const DecodeOptions& opts, ReadFn fn, void* v);
// The same for the first JSON value of a stream, read no further.
void DecodeFirstWith(ReadSome read, void* src, bool allow_unknown_keys, ReadFn fn, void* v);

}  // namespace detail

// ---------------------------------------------------------------------------
// Entry points

// One JSON text, no trailing newline.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  detail::EncodeWith(out, &detail::WriteThunk<T>, &v);
  return out;
}

// Appends one JSON text to `out`.
template <class T>
void EncodeTo(std::string& out, const T& v) {
  detail::EncodeWith(out, &detail::WriteThunk<T>, &v);
}

// Reads one JSON text into `out` (members not in the text keep their values).
template <class T>
void DecodeInto(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  detail::DecodeWith(text, opts, &detail::ReadThunk<T>, &out);
}

// Reads the first JSON value of a stream into `out` and stops reading there:
// whatever follows the value is neither read nor examined.
template <class T>
void DecodeFirstFrom(detail::ReadSome read, void* src, T& out, bool allow_unknown_keys = false) {
  detail::DecodeFirstWith(read, src, allow_unknown_keys, &detail::ReadThunk<T>, &out);
}

template <class T>
T Decode(std::string_view text, const DecodeOptions& opts = {}) {
  T out{};
  DecodeInto(text, out, opts);
  return out;
}

}  // namespace zorv::platform::json
