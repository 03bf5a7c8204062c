/*
 * Writes JSON through a streaming writer and reads it through Boost.JSON. A Writer appends to a
 * caller's string, or to its own buffer that it passes on in chunks; every key and value first
 * goes through Separate, which places the commas. Decoding parses text or a block source into a
 * value in temporary memory and hands it to a reading function through a callback, so the value
 * lives only during that call. Errors found there travel up as DecodeFailure, gaining their path
 * on the way, and become an Error with one message at the end.
 */
#include "internal/platform/values/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <cmath>

namespace zorv::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a check (control characters, '"', '\\',
// '<', '>', '&', and every byte of a multi-byte sequence).
constexpr std::array<uint8_t, 256> kSpecial = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}();

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not start one (the rules of the standard: no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto in = [&](size_t k, uint8_t lo, uint8_t hi) { return k < s.size() && b(k) >= lo && b(k) <= hi; };
  uint8_t c = b(i);
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate.
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
    // U+10FFFF.
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Writes the shortest digits that read back as the same F. Float and double have their own
// instances, so a float 0.1 is written "0.1" and not with the extra digits of its double value.
template <class F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v))
    throw Error(ErrUnsupportedValue,
                std::isnan(v) ? "json: unsupported value: NaN" : "json: unsupported value: infinity");
  char buf[64];
  F a = std::fabs(v);
  // Zero is excluded because it lies below the lower limit and would otherwise be written with an
  // exponent. The limits also keep fixed notation short enough for buf, which is why the result
  // code is not examined.
  bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" is written "1e-7".
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Bytes from start up to i are pending: checked, unchanged, not yet copied. Each escape first
  // copies that run and then moves start past the replaced bytes, so text without escapes is
  // copied in one piece.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = ValidSequence(s, i);
      // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are valid in JSON but were line ends in older
      // JavaScript string literals, so they are escaped. The test n == 3 comes first and
      // guarantees that both following bytes exist.
      if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        out.append(s.data() + start, i - start);
        out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
      } else if (n > 0) {
        i += n;
      } else {
        out.append(s.data() + start, i - start);
        out += "\\ufffd";
        ++i;
        start = i;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:  // other control characters, '<', '>', '&'
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(std::string& out) : out_(&out) {}

Writer::Writer(Sink sink, size_t chunk) : out_(&own_), sink_(std::move(sink)), chunk_(chunk) {
  // The extra quarter leaves room for overshoot, because the size is tested only between items and
  // after verbatim pieces, not during an append.
  own_.reserve(chunk + chunk / 4);
}

// Must run before each key, value and opening bracket. In [1,2] the opening pushes 0, the first
// value turns it into 1 without a comma, and the second value finds 1 and writes the comma. The
// value after a key returns early, since the key has already done this for the pair.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) {
      *out_ += ',';
    } else {
      has_items_.back() = 1;
    }
  }
  if (sink_ && own_.size() >= chunk_) Flush();
}

void Writer::Open(char c) {
  // The separator belongs to the enclosing level, so it must be written before the new level is
  // pushed.
  Separate();
  *out_ += c;
  has_items_.push_back(0);
}

void Writer::Close(char c) {
  // Needs a matching Open. The enclosing level was already marked as having items when this one
  // was opened.
  has_items_.pop_back();
  *out_ += c;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(*out_, key);
  *out_ += ':';
  after_key_ = true;
}

// Copies the key without escaping, so it must contain no character that JSON or AppendQuoted would
// escape.
void Writer::PlainKey(std::string_view key) {
  Separate();
  std::string& o = *out_;
  o += '"';
  o += key;
  o += "\":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(*out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  // The longest 64-bit integers take 20 characters including the sign, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Double(double v) {
  Separate();
  AppendFloat(*out_, v);
}

void Writer::Float(float v) {
  Separate();
  AppendFloat(*out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  *out_ += v ? "true" : "false";
}

void Writer::Null() {
  Separate();
  *out_ += "null";
}

// The text is inserted unchecked; it must be one complete JSON value, or the surrounding document
// breaks.
void Writer::RawValue(std::string_view json) {
  Separate();
  *out_ += json;
}

void Writer::BeginVerbatimString() {
  Separate();
  *out_ += '"';
}

// Pieces go between the quotes unescaped, so the caller must pass text that is already valid
// inside a JSON string. The size test here lets one long string leave in several chunks.
void Writer::AppendVerbatim(std::string_view piece) {
  *out_ += piece;
  if (sink_ && own_.size() >= chunk_) Flush();
}

void Writer::EndVerbatimString() { *out_ += '"'; }

void Writer::Flush() {
  // Without a sink the text already sits in the caller's string and there is nothing to pass on.
  if (!sink_ || own_.empty()) return;
  sink_(own_);
  // Cleared only after the sink returns, so the bytes are still in the buffer if it throws.
  own_.clear();
}

// ---------------------------------------------------------------------------
// Raw and boost values

Raw Raw::Of(std::string_view text) {
  boost::system::error_code ec;
  // Declared before the value that uses its memory, so it is destroyed after it.
  boost::json::monotonic_resource mr;
  boost::json::parse_options po;
  // The depth limit also bounds the recursion of WriteBoostValue.
  po.max_depth = 256;
  boost::json::value v = boost::json::parse(text, ec, &mr, po);
  if (ec) throw Error(ErrUnsupportedValue, "json: invalid raw value: " + ec.message());
  Raw r;
  // The parsed value is written out again rather than the input kept, so white space disappears
  // and strings and numbers take this writer's form: 1.0 becomes 1.
  Writer w(r.text);
  detail::WriteBoostValue(w, v);
  return r;
}

namespace detail {

void WriteBoostValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteBoostValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key().data(), kv.key().size()));
        WriteBoostValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

// ---------------------------------------------------------------------------
// Decoding helpers

void Fail(std::string message) { throw DecodeFailure{std::move(message), {}}; }

std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Never returns, because Fail throws; callers rely on this when they use the value as a string
// straight afterwards.
void FailType(const boost::json::value& v, std::string_view want) {
  Fail("cannot read " + KindName(v) + " as " + std::string(want));
}

// Call it only inside the handler that caught f by reference: the bare throw passes on that same
// exception, now with the longer path. The path grows from the inside out: "id", then "[2].id"
// from the index overload, then "items[2].id".
void Rethrow(DecodeFailure& f, std::string_view key) {
  std::string path(key);
  if (!f.path.empty()) {
    if (f.path.front() != '[') path += '.';
    path += f.path;
  }
  f.path = std::move(path);
  throw;
}

void Rethrow(DecodeFailure& f, size_t index) {
  std::string path = "[" + std::to_string(index) + "]";
  if (!f.path.empty()) {
    // No dot before a bracket, so nested arrays read "[1][2]".
    if (f.path.front() != '[') path += '.';
    path += f.path;
  }
  f.path = std::move(path);
  throw;
}

// Folds only A to Z; all other bytes, including those of multi-byte characters, must be identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ThrowDecodeError(const DecodeFailure& f) {
  std::string message = "json: ";
  // A failure at the top level has no path and leaves the field part out. Otherwise the text reads
  // like: json: field "items[2].id": invalid uuid.
  if (!f.path.empty()) message += "field \"" + f.path + "\": ";
  message += f.message;
  throw Error(ErrInvalidRequestBody, std::move(message));
}

namespace {

[[noreturn]] void ThrowParseError(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) throw Error(ErrInvalidRequestBody, "json: unexpected end of input");
  if (ec == boost::json::error::extra_data)
    throw Error(ErrInvalidRequestBody, "json: unexpected data after the top-level value");
  throw Error(ErrInvalidRequestBody, "json: " + ec.message());
}

}  // namespace

void ParseThen(std::string_view text, const DecodeOptions& opts, void (*fn)(void*, const boost::json::value&),
               void* ctx) {
  unsigned char stack_buf[4096];
  // The parsed value lives in this local memory, so fn must copy whatever it wants to keep after
  // it returns.
  boost::json::monotonic_resource mr;
  boost::json::parse_options po;
  po.max_depth = 256;
  boost::json::parser p(boost::json::storage_ptr(), po, stack_buf, sizeof stack_buf);
  p.reset(&mr);
  boost::system::error_code ec;
  if (opts.allow_trailing) {
    // write_some stops after the first complete value and leaves the rest unread, whereas write
    // reports anything but white space after it as extra data.
    p.write_some(text.data(), text.size(), ec);
  } else {
    p.write(text.data(), text.size(), ec);
  }
  if (ec) ThrowParseError(ec);
  boost::json::value v = p.release();
  fn(ctx, v);
}

void ParseFirstThen(ReadSome read, void* src, void (*fn)(void*, const boost::json::value&), void* ctx) {
  unsigned char stack_buf[4096];
  boost::json::monotonic_resource mr;
  boost::json::parse_options po;
  po.max_depth = 256;
  boost::json::stream_parser p(boost::json::storage_ptr(), po, stack_buf, sizeof stack_buf);
  p.reset(&mr);
  boost::system::error_code ec;
  char buf[8192];
  // Ends as soon as one value is complete. Bytes after it in the last block have already been
  // taken from the source and are dropped.
  while (!ec && !p.done()) {
    std::size_t n = read(src, buf, sizeof buf);
    // A read of 0 bytes means the end of input. An empty source also arrives here, and finish
    // reports it as incomplete.
    if (n == 0) {
      p.finish(ec);  // a number at the very end completes only here
      break;
    }
    p.write_some(buf, n, ec);
  }
  if (ec) ThrowParseError(ec);
  boost::json::value v = p.release();
  fn(ctx, v);
}

// ---------------------------------------------------------------------------
// Entry points

void EncodeWith(std::string& out, WriteFn fn, const void* v) {
  // The writer appends, so text already in out stays in front of the new value.
  Writer w(out);
  fn(w, v);
}

namespace {

// Carries the typed read function and its target through the untyped context pointer of the parse
// callbacks. It holds only pointers into the caller's frame, which outlives the parse.
struct ReadCall {
  ReadFn fn;
  void* out;
  const DecodeOptions* opts;
};

void ReadThen(void* ctx, const boost::json::value& v) {
  auto* c = static_cast<ReadCall*>(ctx);
  Reader r(*c->opts);
  try {
    c->fn(r, v, c->out);
  } catch (DecodeFailure& f) {
    ThrowDecodeError(f);
  }
}

}  // namespace

void DecodeWith(std::string_view text, const DecodeOptions& opts, ReadFn fn, void* v) {
  ReadCall c{fn, v, &opts};
  ParseThen(text, opts, &ReadThen, &c);
}

void DecodeFirstWith(ReadSome read, void* src, bool allow_unknown_keys, ReadFn fn, void* v) {
  const DecodeOptions opts{allow_unknown_keys, true};
  ReadCall c{fn, v, &opts};
  ParseFirstThen(read, src, &ReadThen, &c);
}

// ---------------------------------------------------------------------------
// Reader: values with a text form

void Reader::ReadUuidText(std::string_view s, Uuid& out) {
  // Parsed into a temporary first, so out keeps its old value when the text is refused.
  auto u = ParseUUID(s);
  if (!u) Fail("invalid uuid");
  out = *u;
}

void Reader::ReadUuid(const boost::json::value& v, Uuid& out) {
  if (!v.is_string()) FailType(v, "uuid");
  ReadUuidText(std::string_view(v.get_string().data(), v.get_string().size()), out);
}

void Reader::ReadDate(const boost::json::value& v, Date& out) {
  if (!v.is_string()) FailType(v, "date");
  auto d = Date::Parse(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!d) Fail("invalid date (want YYYY-MM-DD)");
  out = *d;
}

void Reader::ReadTimestamp(const boost::json::value& v, Timestamp& out) {
  if (!v.is_string()) FailType(v, "time");
  auto t = Timestamp::ParseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) Fail("invalid time (want RFC 3339)");
  out = *t;
}

void Reader::ReadRaw(const boost::json::value& v, Raw& out) {
  // Needed because the writer only appends; old text would otherwise stay in front of the new
  // value.
  out.text.clear();
  Writer w(out.text);
  WriteBoostValue(w, v);
}

}  // namespace detail
}  // namespace zorv::platform::json
