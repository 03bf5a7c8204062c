#pragma once
// The JSON codec (namespace zorv::platform::json).
//
// Records are plain structs described once with Boost.Describe; that one
// declaration serves encoding and decoding. Per-field rules (how an empty value
// is written, a JSON key that differs from the member name) sit next to it:
//
//   struct ErrorResponse {
//     std::string error;
//     std::string code;
//     std::optional<int32_t> triesLeft;
//     int64_t openImportCount = 0;
//   };
//   BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (error, code, triesLeft, openImportCount))
//   ZORV_JSON_RULES(ErrorResponse, json::OmitEmpty("code"), json::OmitEmpty("triesLeft"),
//                   json::OmitEmpty("openImportCount"))
//
// Both macros go in the record's own namespace. A rule that names no member of
// the record fails to compile. The rules, Patch and Raw are declared in
// json_rules.hpp, which is all a record's header includes. A record whose
// header also declares its codec (ZORV_JSON_CODEC) is compiled by this header
// only where ZORV_JSON_CODEC_DEFINE defines it; everywhere else it is written
// and read through that definition (json_rules.hpp).
//
// Writing (Encode, Writer):
// - members in declaration order (inherited members of described bases first);
// - "<", ">", "&", U+2028 and U+2029 inside strings are written as \u escapes,
//   bytes that are not valid UTF-8 as \ufffd;
// - integers exactly; doubles in the shortest text that reads back to the same
//   value (plain notation from 1e-6 up to 1e21, exponent notation outside);
//   NaN and infinities fail with ErrUnsupportedValue;
// - Uuid as its canonical text, Date as "YYYY-MM-DD", Timestamp as RFC 3339 in
//   UTC with "Z"; std::optional absent as null; lists as arrays; maps (string
//   or Uuid keys) as objects with keys in byte order.
// Empty-value rules per member (Empty):
// - kWrite (default): written as it is ("" , 0, false, [], null for an absent optional);
// - kOmit (OmitEmpty): left out when empty;
// - kNull (NullIfEmpty): null when empty;
// - kList (ListAlways): for a list or an optional list, [] when empty or absent.
// "Empty" means: an empty string, list, map or Raw; a number equal to 0; false;
// an absent optional; a null boost::json::value. Records, Uuid, Date and
// Timestamp are never empty (use std::optional for a value that may be missing).
// A Patch member that is absent is always left out.
//
// Reading (Decode, DecodeInto), strict:
// - a key the record does not declare fails (DecodeOptions::allow_unknown_keys lifts this);
// - keys match the record's JSON keys exactly or, failing that, without regard
//   to ASCII letter case; a key given twice: the last one counts;
// - integers refuse fractions, exponents, strings and values outside the
//   member's range; strings, booleans, lists and objects refuse other types;
// - text (a string member or a map's key) holding U+0000 fails: no engine
//   stores it whole (DecodeOptions::allow_nul lifts this for data read back);
// - null leaves a plain member unchanged, empties an optional, list or map, and
//   marks a Patch as null; Patch tells absent, null and a value apart;
// - text after the first JSON value fails unless DecodeOptions::allow_trailing
//   (kFirstValue: how request bodies are read, only the first value counts);
// - every failure is a platform::Error with the code ErrInvalidRequestBody and
//   a message that names the place ("json: field \"items[2].amountCents\": ...").
//
// Big lists: write them element by element through a Writer with a sink, which
// hands the text on in chunks instead of growing one large string. A type
// with `void WriteJSON(Writer&) const` writes itself, so a record can hold a
// list whose elements are made only as they are written (one with
// `bool empty() const` also works with the empty-value rules).

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::platform::json {

// ---------------------------------------------------------------------------
// Writer: appends JSON to a string, or streams it through a sink in chunks.

class Writer {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Appends to `out`.
  explicit Writer(std::string& out);
  // Hands the text to `sink` whenever at least `chunk` bytes are buffered, and
  // at Flush(). The destructor does not flush.
  explicit Writer(Sink sink, size_t chunk = 32 * 1024);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value (from Encode or Raw), written verbatim.
  void RawValue(std::string_view json);
  // A string value written a piece at a time, its pieces written verbatim:
  // none may hold a character that String would escape (base64 text, for one).
  void BeginVerbatimString();
  void AppendVerbatim(std::string_view piece);
  void EndVerbatimString();

  // Any value the codec knows (see the header comment).
  template <class T>
  void Value(const T& v);
  template <class T>
  void Member(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }

  // Sends what is buffered to the sink (no effect when writing to a string).
  void Flush();

  // Internal: a key known to need no escaping.
  void PlainKey(std::string_view key);

 private:
  void Separate();
  void Open(char c);
  void Close(char c);

  std::string own_;
  std::string* out_;
  Sink sink_;
  size_t chunk_ = 0;
  std::vector<uint8_t> has_items_;  // per open container: 1 once an element is written
  bool after_key_ = false;
};

// Writes `s` as a JSON string (quotes included) with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Type traits

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPatch : std::false_type {};
template <class T>
struct IsPatch<Patch<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Maps whose iteration order is already the byte order of their key texts.
template <class T>
struct IsByteOrdered : std::false_type {};
template <class V, class A>
struct IsByteOrdered<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsByteOrdered<std::map<std::string, V, std::less<>, A>> : std::true_type {};
template <class V, class A>
struct IsByteOrdered<std::map<Uuid, V, std::less<Uuid>, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
template <class T>
constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value&& std::is_class_v<T>;
template <class T>
constexpr bool kIsListLike = IsVector<T>::value || (IsOptional<T>::value && IsVector<typename T::value_type>::value);
template <class T>
concept SelfWriting = requires(const T& v, Writer& w) {
  v.WriteJSON(w);
};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
constexpr auto RulesOf() {
  return ZorvJsonRules(static_cast<const T*>(nullptr));
}

template <class T>
consteval FieldRule RuleFor(std::string_view member) {
  for (const FieldRule& r : RulesOf<T>())
    if (r.member == member) return FieldRule{member, r.key.empty() ? member : r.key, r.empty};
  return FieldRule{member, member, Empty::kWrite};
}

template <class T>
consteval bool RulesNameMembers() {
  for (const FieldRule& r : RulesOf<T>()) {
    bool found = false;
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      if (std::string_view(decltype(D)::name) == r.member) found = true;
    });
    if (!found) return false;
  }
  return true;
}

// No two members of a record may share a JSON key.
template <class T>
consteval bool KeysDistinct() {
  constexpr size_t n = boost::mp11::mp_size<Members<T>>::value;
  std::array<std::string_view, n> keys{};
  size_t i = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) { keys[i++] = RuleFor<T>(decltype(D)::name).key; });
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a + 1; b < n; ++b)
      if (keys[a] == keys[b]) return false;
  return true;
}

consteval bool KeyIsPlain(std::string_view key) {
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return !key.empty();
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsPatch<T>::value) {
    return !v.present;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (SelfWriting<T> && requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// ----- encoding

void WriteBoostValue(Writer& w, const boost::json::value& v);

template <class K>
std::string MapKey(const K& k) {
  if constexpr (std::is_same_v<K, Uuid>) {
    return k.String();
  } else {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "JSON maps need string or Uuid keys");
    return std::string(std::string_view(k));
  }
}

template <class T>
void WriteRecord(Writer& w, const T& v) {
  static_assert(RulesNameMembers<T>(), "a JSON rule names no member of this record");
  static_assert(KeysDistinct<T>(), "two members of this record have the same JSON key");
  w.BeginObject();
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    constexpr FieldRule rule = RuleFor<T>(decltype(D)::name);
    static_assert(KeyIsPlain(rule.key), "JSON keys must be printable ASCII without quotes, '<', '>' or '&'");
    const auto& m = v.*decltype(D)::pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsPatch<M>::value) {
      if (!m.present) return;
    }
    if constexpr (rule.empty == Empty::kOmit) {
      if (IsEmpty(m)) return;
      w.PlainKey(rule.key);
      w.Value(m);
    } else if constexpr (rule.empty == Empty::kNull) {
      w.PlainKey(rule.key);
      if (IsEmpty(m)) {
        w.Null();
      } else {
        w.Value(m);
      }
    } else if constexpr (rule.empty == Empty::kList) {
      static_assert(kIsListLike<M>, "ListAlways applies to lists and optional lists");
      w.PlainKey(rule.key);
      if constexpr (IsOptional<M>::value) {
        if (!m) {
          w.BeginArray();
          w.EndArray();
          return;
        }
      }
      w.Value(m);
    } else {
      w.PlainKey(rule.key);
      w.Value(m);
    }
  });
  w.EndObject();
}

// ----- decoding

// Thrown inside the decoder; Decode turns it into a platform::Error.
struct DecodeFailure {
  std::string message;
  std::string path;  // "items[2].amountCents"
};

[[noreturn]] void Fail(std::string message);
[[noreturn]] void FailType(const boost::json::value& v, std::string_view want);
// Prepends one step to the failure's path and throws it again.
[[noreturn]] void Rethrow(DecodeFailure& f, std::string_view key);
[[noreturn]] void Rethrow(DecodeFailure& f, size_t index);
std::string KindName(const boost::json::value& v);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Parses `text` and calls fn(ctx, value); throws Error(ErrInvalidRequestBody).
void ParseThen(std::string_view text, const DecodeOptions& opts, void (*fn)(void*, const boost::json::value&),
               void* ctx);
// The same for the first JSON value of a stream; reading stops as soon as the
// value is complete.
void ParseFirstThen(ReadSome read, void* src, void (*fn)(void*, const boost::json::value&), void* ctx);
[[noreturn]] void ThrowDecodeError(const DecodeFailure& f);

template <class T>
void ReadInteger(const boost::json::value& v, T& out) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<T>::max()))
        Fail("number " + std::to_string(x) + " is out of range");
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        Fail("number " + std::to_string(x) + " is out of range");
    }
    out = static_cast<T>(x);
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      Fail("number " + std::to_string(x) + " is out of range");
    out = static_cast<T>(x);
  } else if (v.is_double()) {
    Fail("number is not an integer in range");
  } else {
    FailType(v, "integer");
  }
}

class Reader {
 public:
  explicit Reader(const DecodeOptions& opts) : opts_(opts) {}

  template <class T>
  void Read(const boost::json::value& v, T& out) {
    if constexpr (IsPatch<T>::value) {
      out.present = true;
      if (v.is_null()) {
        out.value.reset();
      } else {
        typename std::remove_cvref_t<decltype(out.value)>::value_type tmp{};
        Read(v, tmp);
        out.value = std::move(tmp);
      }
    } else if constexpr (IsOptional<T>::value) {
      if (v.is_null()) {
        out.reset();
      } else {
        if (!out) out.emplace();
        Read(v, *out);
      }
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      out = v;
    } else if constexpr (std::is_same_v<T, Raw>) {
      ReadRaw(v, out);
    } else if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) FailType(v, "string");
      ReadText(v.get_string(), out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) FailType(v, "boolean");
      out = v.get_bool();
    } else if constexpr (kIsInteger<T>) {
      ReadInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) FailType(v, "number");
      double d = v.to_number<double>();
      if (!std::isfinite(d)) Fail("number is out of range");
      if constexpr (std::is_same_v<T, float>) {
        if (d > std::numeric_limits<float>::max() || d < std::numeric_limits<float>::lowest())
          Fail("number is out of range");
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, Uuid>) {
      ReadUuid(v, out);
    } else if constexpr (std::is_same_v<T, Date>) {
      ReadDate(v, out);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      ReadTimestamp(v, out);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) FailType(v, "array");
      const auto& a = v.get_array();
      out.clear();
      out.reserve(a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        out.emplace_back();
        try {
          Read(a[i], out.back());
        } catch (DecodeFailure& f) {
          Rethrow(f, i);
        }
      }
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) FailType(v, "object");
      out.clear();
      for (const auto& kv : v.get_object()) {
        std::string_view key = kv.key();
        try {
          typename T::key_type k{};
          if constexpr (std::is_same_v<typename T::key_type, Uuid>) {
            ReadUuidText(key, k);
          } else if constexpr (std::is_same_v<typename T::key_type, std::string>) {
            ReadText(key, k);
          } else {
            k = typename T::key_type(key);
          }
          typename T::mapped_type m{};
          Read(kv.value(), m);
          out.insert_or_assign(std::move(k), std::move(m));
        } catch (DecodeFailure& f) {
          Rethrow(f, key);
        }
      }
    } else if constexpr (kIsRecord<T>) {
      if constexpr (DeclaredRead<T>) {
        ZorvJsonRead(*this, v, out);
      } else {
        ReadRecord(v, out);
      }
    } else {
      static_assert(sizeof(T) == 0, "this type cannot be read from JSON");
    }
  }

  // A record with a declared codec (ZORV_JSON_CODEC_DEFINE): as Read does.
  template <class T>
  void ReadDeclared(const boost::json::value& v, T& out) {
    if (!v.is_null()) ReadRecord(v, out);
  }

 private:
  template <class T>
  void ReadRecord(const boost::json::value& v, T& out) {
    static_assert(RulesNameMembers<T>(), "a JSON rule names no member of this record");
    static_assert(KeysDistinct<T>(), "two members of this record have the same JSON key");
    using Ms = Members<T>;
    constexpr size_t n = boost::mp11::mp_size<Ms>::value;
    static constexpr std::array<std::string_view, n> keys = [] {
      std::array<std::string_view, n> k{};
      size_t i = 0;
      boost::mp11::mp_for_each<Ms>([&](auto D) { k[i++] = RuleFor<T>(decltype(D)::name).key; });
      return k;
    }();
    if (!v.is_object()) FailType(v, "object");
    for (const auto& kv : v.get_object()) {
      std::string_view key = kv.key();
      size_t idx = n;
      for (size_t i = 0; i < n; ++i)
        if (keys[i] == key) {
          idx = i;
          break;
        }
      if (idx == n)
        for (size_t i = 0; i < n; ++i)
          if (EqualFoldASCII(keys[i], key)) {
            idx = i;
            break;
          }
      if (idx == n) {
        if (opts_.allow_unknown_keys) continue;
        Fail("unknown field \"" + std::string(key) + "\"");
      }
      if constexpr (n > 0) {
        try {
          boost::mp11::mp_with_index<n>(idx, [&](auto I) {
            using D = boost::mp11::mp_at_c<Ms, I>;
            Read(kv.value(), out.*D::pointer);
          });
        } catch (DecodeFailure& f) {
          Rethrow(f, keys[idx]);
        }
      }
    }
  }

  void ReadText(std::string_view s, std::string& out) const {
    if (!opts_.allow_nul && s.find('\0') != std::string_view::npos) Fail("text holds a NUL character");
    out.assign(s.data(), s.size());
  }
  static void ReadUuid(const boost::json::value& v, Uuid& out);
  static void ReadUuidText(std::string_view s, Uuid& out);
  static void ReadDate(const boost::json::value& v, Date& out);
  static void ReadTimestamp(const boost::json::value& v, Timestamp& out);
  static void ReadRaw(const boost::json::value& v, Raw& out);

  const DecodeOptions& opts_;
};

template <class T>
void DecodeCallback(void* ctx, const boost::json::value& v) {
  auto* p = static_cast<std::pair<T*, const DecodeOptions*>*>(ctx);
  Reader r(*p->second);
  try {
    r.Read(v, *p->first);
  } catch (DecodeFailure& f) {
    ThrowDecodeError(f);
  }
}

}  // namespace detail

template <class T>
void Writer::Value(const T& v) {
  using namespace detail;
  if constexpr (DeclaredWrite<T>) {
    ZorvJsonWrite(*this, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    String(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      Int(static_cast<int64_t>(v));
    } else {
      Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Uuid>) {
    Separate();
    std::string& o = *out_;
    o += '"';
    v.AppendTo(o);
    o += '"';
  } else if constexpr (std::is_same_v<T, Date>) {
    Separate();
    std::string& o = *out_;
    o += '"';
    v.AppendTo(o);
    o += '"';
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    Separate();
    std::string& o = *out_;
    o += '"';
    v.AppendRFC3339(o);
    o += '"';
  } else if constexpr (IsOptional<T>::value || IsPatch<T>::value) {
    if constexpr (IsPatch<T>::value) {
      if (v.value) {
        Value(*v.value);
      } else {
        Null();
      }
    } else {
      if (v) {
        Value(*v);
      } else {
        Null();
      }
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) {
      Null();
    } else {
      RawValue(v.text);
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    WriteBoostValue(*this, v);
  } else if constexpr (IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else if constexpr (SelfWriting<T>) {
    v.WriteJSON(*this);
  } else if constexpr (IsMap<T>::value) {
    BeginObject();
    if constexpr (IsByteOrdered<T>::value) {
      for (const auto& [k, m] : v) Member(MapKey(k), m);
    } else {
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, m] : v) items.emplace_back(MapKey(k), &m);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, m] : items) Member(k, *m);
    }
    EndObject();
  } else if constexpr (kIsRecord<T>) {
    WriteRecord(*this, v);
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be written as JSON");
  }
}

namespace detail {

template <class T>
void WriteAny(Writer& w, const T& v) {
  w.Value(v);
}
template <class T>
void ReadAny(Reader& r, const boost::json::value& j, T& v) {
  r.Read(j, v);
}
template <class T>
void WriteList(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) w.Value(e);
  w.EndArray();
}

}  // namespace detail

// Defines the codec that ZORV_JSON_CODEC(Type) declares, in the record's namespace.
#define ZORV_JSON_CODEC_DEFINE(Type)                                                                     \
  void ZorvJsonWrite(::zorv::platform::json::Writer& w, const Type& v) {                                \
    ::zorv::platform::json::detail::WriteRecord(w, v);                                                  \
  }                                                                                                     \
  void ZorvJsonWrite(::zorv::platform::json::Writer& w, const ::std::vector<Type>& v) {                 \
    ::zorv::platform::json::detail::WriteList(w, v);                                                    \
  }                                                                                                     \
  void ZorvJsonRead(::zorv::platform::json::detail::Reader& r, const ::boost::json::value& j, Type& v) { \
    r.ReadDeclared(j, v);                                                                               \
  }                                                                                                     \
  void ZorvJsonRead(::zorv::platform::json::detail::Reader& r, const ::boost::json::value& j,          \
                    ::std::optional<Type>& v) {                                                         \
    r.Read(j, v);                                                                                       \
  }                                                                                                     \
  static_assert(true)

// Reads an already parsed value.
template <class T>
void FromValue(const boost::json::value& v, T& out, const DecodeOptions& opts = {}) {
  std::pair<T*, const DecodeOptions*> ctx{&out, &opts};
  detail::DecodeCallback<T>(&ctx, v);
}

}  // namespace zorv::platform::json
