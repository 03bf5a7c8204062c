#include "internal/platform/values/json_scan.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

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

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipBlanks(std::string_view t, std::size_t& i) {
  while (i < t.size() && blank(t[i])) ++i;
}

// Past the string that starts at `i` (its opening quote); its text between the quotes.
std::string_view skipString(std::string_view t, std::size_t& i) {
  const std::size_t start = ++i;
  while (t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return t.substr(start, i++ - start);
}

// Past the value that starts at `i`.
void skipValue(std::string_view t, std::size_t& i) {
  if (t[i] == '"') {
    skipString(t, i);
    return;
  }
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !blank(t[i])) ++i;
    return;
  }
  int depth = 0;
  do {
    if (t[i] == '"') {
      skipString(t, i);
      continue;
    }
    if (t[i] == '{' || t[i] == '[') ++depth;
    if (t[i] == '}' || t[i] == ']') --depth;
    ++i;
  } while (depth > 0);
}

}  // namespace

bool StartsWellFormed(std::string_view text) {
  boost::json::parse_options po;
  po.max_depth = 256;  // as the decoder
  boost::json::basic_parser<checker> p(po);
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done();
}

std::string_view NextValue(std::string_view text, std::size_t& i) {
  skipBlanks(text, i);
  const std::size_t start = i;
  skipValue(text, i);
  return text.substr(start, i - start);
}

bool OnlyBlanksFrom(std::string_view text, std::size_t i) {
  skipBlanks(text, i);
  return i >= text.size();
}

void ForEachMember(std::string_view object, const std::function<void(std::string_view, std::string_view)>& fn) {
  std::size_t i = 1;  // past the brace
  for (;;) {
    skipBlanks(object, i);
    if (object[i] == '}') return;
    if (object[i] == ',') {
      ++i;
      skipBlanks(object, i);
    }
    const std::string_view key = skipString(object, i);
    skipBlanks(object, i);
    ++i;  // the colon
    fn(key, NextValue(object, i));
  }
}

void ForEachElement(std::string_view array, const std::function<void(std::string_view)>& fn) {
  std::size_t i = 1;  // past the bracket
  for (;;) {
    skipBlanks(array, i);
    if (array[i] == ']') return;
    if (array[i] == ',') ++i;
    fn(NextValue(array, i));
  }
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
