/*
 * Parses one typed mail address by reading the text from left to right with no backtracking inside
 * a rule. Reader holds the text and a position; its reading methods move that position and return
 * nullopt when the grammar is not met, leaving it wherever they stopped. ParseMailAddress first
 * tries the whole text as a bare address, then rewinds and tries a display name with an address in
 * angle brackets. Both forms count only if nothing but white space is left over.
 */
#include "internal/platform/mail/address.hpp"

namespace zorv::platform {

namespace {

// atext of RFC 5322, plus any byte of a UTF-8 sequence (RFC 6532).
bool IsAtext(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  [[nodiscard]] bool Done() const { return i_ >= s_.size(); }
  // Call only when Done() is false, since the index is not checked here.
  [[nodiscard]] char Peek() const { return s_[i_]; }
  bool Consume(char c) {
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A dot-atom: atoms joined by single dots.
  std::optional<std::string> DotAtom() {
    std::string out;
    while (true) {
      size_t start = i_;
      while (!Done() && IsAtext(s_[i_])) ++i_;
      // An empty atom fails, which refuses a leading, trailing or doubled dot as well as empty
      // input.
      if (i_ == start) return std::nullopt;
      out.append(s_.substr(start, i_ - start));
      // Stops at the first character that fits neither an atom nor a dot and leaves it unread for
      // the caller to judge.
      if (Done() || s_[i_] != '.') return out;
      ++i_;
      out.push_back('.');
    }
  }

  // A quoted string; the text between the quotes with escapes resolved.
  std::optional<std::string> Quoted() {
    if (!Consume('"')) return std::nullopt;
    std::string out;
    while (!Done()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (Done()) return std::nullopt;
        c = s_[i_++];
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

  // local-part "@" domain, the local part a dot-atom or a quoted string, the
  // domain a dot-atom or a literal in brackets.
  std::optional<std::string> AddrSpec() {
    std::string local;
    if (!Done() && Peek() == '"') {
      auto q = Quoted();
      if (!q || q->empty()) return std::nullopt;
      local = "\"" + *q + "\"";
    } else {
      auto a = DotAtom();
      if (!a) return std::nullopt;
      local = *a;
    }
    if (!Consume('@')) return std::nullopt;
    std::string domain;
    if (Consume('[')) {
      size_t start = i_;
      while (!Done() && Peek() != ']' && Peek() != '[' && Peek() != '\\' && !IsSpace(Peek())) ++i_;
      if (!Consume(']') || i_ - 1 == start) return std::nullopt;
      domain = "[" + std::string(s_.substr(start, i_ - 1 - start)) + "]";
    } else {
      auto d = DotAtom();
      if (!d) return std::nullopt;
      domain = *d;
    }
    return local + "@" + domain;
  }

  size_t Pos() const { return i_; }
  void Reset(size_t pos) { i_ = pos; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsDotAtom(std::string_view text) {
  Reader r(text);
  // Done() matters: on "a b" DotAtom succeeds with "a" and leaves the rest.
  return r.DotAtom() && r.Done();
}

std::optional<MailAddress> ParseMailAddress(std::string_view text) {
  Reader r(text);
  r.SkipSpace();
  if (r.Done()) return std::nullopt;

  // A bare address.
  size_t start = r.Pos();
  if (auto addr = r.AddrSpec()) {
    r.SkipSpace();
    if (r.Done()) return MailAddress{"", *addr};
  }
  r.Reset(start);

  // A display name (words or quoted strings), then the address in angle brackets.
  std::string name;
  while (!r.Done() && r.Peek() != '<') {
    std::optional<std::string> word;
    if (r.Peek() == '"') {
      word = r.Quoted();
    } else {
      word = r.DotAtom();
    }
    if (!word) return std::nullopt;
    // Words are joined by one space however many separated them in the text.
    if (!name.empty()) name.push_back(' ');
    name += *word;
    r.SkipSpace();
  }
  if (!r.Consume('<')) return std::nullopt;
  r.SkipSpace();
  auto addr = r.AddrSpec();
  if (!addr) return std::nullopt;
  r.SkipSpace();
  if (!r.Consume('>')) return std::nullopt;
  r.SkipSpace();
  if (!r.Done()) return std::nullopt;
  return MailAddress{name, *addr};
}

}  // namespace zorv::platform
