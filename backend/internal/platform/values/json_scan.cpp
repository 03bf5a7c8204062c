#include "internal/platform/values/json_scan.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::platform::json {

namespace {

// Accepts every event: the parser alone checks the text.
struct checker {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// Follows the objects and arrays open at each point of the text, and the
// short string members read whole in the objects, for CutShort.
struct cutTracker : checker {
  static constexpr std::size_t kShort = 64;
  static constexpr std::size_t kStrings = 16;

  // A text gathered from its parts while it stays short.
  struct shortText {
    std::string text;
    bool tooLong = false;
    void add(std::string_view part) {
      if (tooLong || text.size() + part.size() > kShort) {
        tooLong = true;
        text.clear();
      } else {
        text += part;
      }
    }
    void clear() {
      text.clear();
      tooLong = false;
    }
  };

  std::vector<Open> open;
  shortText key;  // of the member whose value comes next
  shortText value;

  // The key the value that begins now is a member's of, taken.
  std::string takeKey() {
    std::string k = key.tooLong ? std::string() : std::move(key.text);
    key.clear();
    return k;
  }
  bool opened(bool object) {
    open.push_back({object, takeKey(), {}});
    return true;
  }
  bool closed() {
    open.pop_back();
    return true;
  }
  bool scalar() {
    key.clear();
    return true;
  }

  bool on_object_begin(boost::system::error_code&) { return opened(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return closed(); }
  bool on_array_begin(boost::system::error_code&) { return opened(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return closed(); }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key.add(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key.add(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    value.add(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    value.add(s);
    const bool keep =
        !key.tooLong && !value.tooLong && !open.empty() && open.back().object && open.back().strings.size() < kStrings;
    if (keep) open.back().strings.emplace_back(std::move(key.text), std::move(value.text));
    value.clear();
    return scalar();
  }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
};

boost::json::parse_options scanOptions() {
  boost::json::parse_options po;
  po.max_depth = 256;  // as the decoder
  return po;
}

enum class fed { whole, broken, endsEarly };

// Gives the parser the text a window at a time, never telling it the text
// has ended: a text well-formed as far as it goes ends early.
template <class Handler>
fed feed(boost::json::basic_parser<Handler>& p, const TextSpan& text) {
  boost::system::error_code ec;
  std::string buf(256 * 1024, '\0');
  for (std::uint64_t at = text.from; at < text.to;) {
    const std::size_t n = text.source->ReadAt(
        at, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), text.to - at)));
    if (n == 0) return fed::broken;
    p.write_some(true, buf.data(), n, ec);
    if (ec) return fed::broken;
    if (p.done()) return fed::whole;
    at += n;
  }
  return fed::endsEarly;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The walks below go over a cursor: the text in memory (memoryCursor) or
// read a window at a time (sourceCursor). They take text that the checker
// accepted; a cursor refuses to go past its end all the same.
class memoryCursor {
 public:
  explicit memoryCursor(std::string_view t, std::size_t at = 0) : t_(t), at_(at) {}
  [[nodiscard]] bool more() const { return at_ < t_.size(); }
  [[nodiscard]] char peek() const {
    if (!more()) throw Error::Plain("json text ends early");
    return t_[at_];
  }
  // The text from here on that is at hand at once (never empty before the end).
  [[nodiscard]] std::string_view window() const { return t_.substr(std::min(at_, t_.size())); }
  void advance(std::size_t n = 1) { at_ += n; }
  [[nodiscard]] std::uint64_t at() const { return at_; }

 private:
  std::string_view t_;
  std::size_t at_;
};

class sourceCursor {
 public:
  explicit sourceCursor(const TextSpan& s) : s_(s), at_(s.from) {}
  [[nodiscard]] bool more() const { return at_ < s_.to; }
  [[nodiscard]] char peek() {
    const std::string_view w = window();
    if (w.empty()) throw Error::Plain("json text ends early");
    return w.front();
  }
  std::string_view window() {
    if (!more()) return {};
    if (at_ < bufAt_ || at_ >= bufAt_ + bufLen_) {
      if (buf_.empty()) buf_.resize(kWindow);
      bufAt_ = at_;
      bufLen_ =
          s_.source->ReadAt(at_, buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, s_.to - at_)));
      if (bufLen_ == 0) return {};
    }
    return {buf_.data() + (at_ - bufAt_), bufLen_ - static_cast<std::size_t>(at_ - bufAt_)};
  }
  void advance(std::size_t n = 1) { at_ += n; }
  [[nodiscard]] std::uint64_t at() const { return at_; }

 private:
  static constexpr std::size_t kWindow = 256 * 1024;
  TextSpan s_;
  std::uint64_t at_;
  std::string buf_;
  std::uint64_t bufAt_ = 0;
  std::size_t bufLen_ = 0;
};

template <class C>
void skipBlanks(C& c) {
  while (c.more() && blank(c.peek())) c.advance();
}

// Past the string that starts here (its opening quote); where its text
// between the quotes begins and ends.
template <class C>
std::pair<std::uint64_t, std::uint64_t> skipString(C& c) {
  c.advance();
  const std::uint64_t start = c.at();
  for (;;) {
    const std::string_view w = c.window();
    if (w.empty()) throw Error::Plain("json text ends early");
    std::size_t k = 0;
    while (k < w.size() && w[k] != '"' && w[k] != '\\') ++k;
    c.advance(k);
    if (k == w.size()) continue;
    if (w[k] == '"') {
      const std::uint64_t end = c.at();
      c.advance();
      return {start, end};
    }
    c.advance();  // the backslash; then what it escapes
    (void)c.peek();
    c.advance();
  }
}

// Past the value that starts here.
template <class C>
void skipValue(C& c) {
  const char first = c.peek();
  if (first == '"') {
    skipString(c);
    return;
  }
  if (first != '{' && first != '[') {
    while (c.more()) {
      const char ch = c.peek();
      if (ch == ',' || ch == '}' || ch == ']' || blank(ch)) break;
      c.advance();
    }
    return;
  }
  int depth = 0;
  do {
    const char ch = c.peek();
    if (ch == '"') {
      skipString(c);
      continue;
    }
    if (ch == '{' || ch == '[') ++depth;
    if (ch == '}' || ch == ']') --depth;
    c.advance();
  } while (depth > 0);
}

// The value from here, blanks before it skipped: where it begins and ends.
template <class C>
std::pair<std::uint64_t, std::uint64_t> nextValue(C& c) {
  skipBlanks(c);
  const std::uint64_t start = c.at();
  skipValue(c);
  return {start, c.at()};
}

// fn(key begins, key ends, value begins, value ends) for each member of the
// object that starts here; the cursor ends past it.
template <class C, class F>
void forEachMember(C& c, F&& fn) {
  c.advance();  // past the brace
  for (;;) {
    skipBlanks(c);
    if (c.peek() == '}') {
      c.advance();
      return;
    }
    if (c.peek() == ',') {
      c.advance();
      skipBlanks(c);
    }
    const auto key = skipString(c);
    skipBlanks(c);
    c.advance();  // the colon
    const auto value = nextValue(c);
    fn(key, value);
  }
}

// fn(element begins, element ends) for each element of the array that
// starts here; the cursor ends past it.
template <class C, class F>
void forEachElement(C& c, F&& fn) {
  c.advance();  // past the bracket
  for (;;) {
    skipBlanks(c);
    if (c.peek() == ']') {
      c.advance();
      return;
    }
    if (c.peek() == ',') c.advance();
    fn(nextValue(c));
  }
}

}  // namespace

bool StartsWellFormed(std::string_view text) {
  boost::json::basic_parser<checker> p(scanOptions());
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done();
}

bool StartsWellFormed(const TextSpan& text) {
  boost::json::basic_parser<checker> p(scanOptions());
  switch (feed(p, text)) {
    case fed::whole:
      return true;
    case fed::broken:
      return false;
    case fed::endsEarly:
      break;
  }
  // A number at the very end is whole only once the parser knows it is the end.
  boost::system::error_code ec;
  p.write_some(false, nullptr, 0, ec);
  return !ec && p.done();
}

std::optional<std::vector<Open>> CutShort(const TextSpan& text) {
  boost::json::basic_parser<cutTracker> p(scanOptions());
  if (feed(p, text) != fed::endsEarly || p.handler().open.empty()) return std::nullopt;
  return std::move(p.handler().open);
}

std::string_view NextValue(std::string_view text, std::size_t& i) {
  memoryCursor c(text, i);
  const auto [start, end] = nextValue(c);
  i = end;
  return text.substr(start, end - start);
}

TextSpan NextValue(const TextSpan& text) {
  sourceCursor c(text);
  const auto [start, end] = nextValue(c);
  return {text.source, start, end};
}

bool OnlyBlanksFrom(std::string_view text, std::size_t i) {
  memoryCursor c(text, i);
  skipBlanks(c);
  return !c.more();
}

bool OnlyBlanksFrom(const TextSpan& text) {
  sourceCursor c(text);
  skipBlanks(c);
  return !c.more();
}

void ForEachMember(std::string_view object, const std::function<void(std::string_view, std::string_view)>& fn) {
  memoryCursor c(object);
  forEachMember(c, [&](auto key, auto value) {
    fn(object.substr(key.first, key.second - key.first), object.substr(value.first, value.second - value.first));
  });
}

void ForEachMember(const TextSpan& object, const std::function<void(std::string_view, const TextSpan&)>& fn) {
  sourceCursor c(object);
  forEachMember(c, [&](auto key, auto value) {
    if (key.second - key.first > kKeyTextMost) {
      throw Error(ErrInvalidRequestBody, "json: a key longer than " + std::to_string(kKeyTextMost) + " bytes");
    }
    fn(TextSpan{object.source, key.first, key.second}.Read(), TextSpan{object.source, value.first, value.second});
  });
}

void ForEachElement(std::string_view array, const std::function<void(std::string_view)>& fn) {
  memoryCursor c(array);
  forEachElement(c, [&](auto e) { fn(array.substr(e.first, e.second - e.first)); });
}

void ForEachElement(const TextSpan& array, const std::function<void(const TextSpan&)>& fn) {
  sourceCursor c(array);
  forEachElement(c, [&](auto e) { fn(TextSpan{array.source, e.first, e.second}); });
}

std::string ReadAtMost(const TextSpan& value, std::uint64_t most, std::string_view field) {
  if (value.Size() > most) {
    const std::string longer = "longer than " + std::to_string(most) + " bytes";
    throw Error(ErrInvalidRequestBody, field.empty() ? "json: the value is " + longer
                                                     : "json: field \"" + std::string(field) + "\": " + longer);
  }
  return value.Read();
}

std::string KeyText(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  std::string quoted;
  quoted.reserve(written.size() + 2);
  quoted += '"';
  quoted += written;
  quoted += '"';
  return std::string(boost::json::parse(quoted).as_string());
}

}  // namespace zorv::platform::json
