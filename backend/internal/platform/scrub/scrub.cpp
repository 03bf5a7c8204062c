#include "internal/platform/scrub/scrub.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "internal/platform/scrub/utf8.hpp"

namespace zorv::platform::scrub {
namespace {

using AcceptFn = bool (*)(std::string_view);

// What a text holds, found in one pass; a rule whose pattern needs something
// the text lacks cannot match and is not run.
struct Features {
  size_t size = 0;
  bool digit = false, at = false, colon = false, dot = false, hyphen = false, dollar = false, comma = false,
       hash = false, slash = false, backslash = false;

  explicit Features(std::string_view s) : size(s.size()) {
    for (char c : s) {
      switch (c) {
        case '@':
          at = true;
          break;
        case ':':
          colon = true;
          break;
        case '.':
          dot = true;
          break;
        case '-':
          hyphen = true;
          break;
        case '$':
          dollar = true;
          break;
        case ',':
          comma = true;
          break;
        case '#':
          hash = true;
          break;
        case '/':
          slash = true;
          break;
        case '\\':
          backslash = true;
          break;
        default:
          digit = digit || (c >= '0' && c <= '9');
      }
    }
  }
};

using NeedFn = bool (*)(const Features&);

struct Rule {
  const char* kind;
  const char* pattern;
  bool ci = false;
  int value_after_groups = 0;
  AcceptFn accept = nullptr;
  NeedFn may_match = nullptr;  // false only when the pattern cannot match
};

struct Span {
  size_t start;
  size_t end;
  const char* kind;
};

constexpr const char* kUuidPattern =
    R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)";

bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole text is a hyphenated 8-4-4-4-12 UUID.
bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool TokenLike(std::string_view s) { return !IsUuid(s) && HasLetter(s) && HasDigit(s); }

// "10.15.7" is a version, not an amount.
bool NotVersion(std::string_view s) {
  auto strip = [](char c) { return c == '(' || c == ')' || c == '-'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::count(s.begin(), s.end(), '.') == 1;
}

// Applied in this order; an earlier rule's span shields its text from later rules.
const Rule kRules[] = {
    {"keep", kUuidPattern, false, 0, nullptr, [](const Features& f) { return f.size >= 36 && f.hyphen; }},
    {"token", R"(https?://[^\s/@:]+:[^\s/@]+@[^\s"'<>]+)", false, 0, nullptr,
     [](const Features& f) { return f.at && f.colon && f.slash; }},
    {"token", R"([A-Za-z0-9_+-]{32,}=*)", false, 0, TokenLike,
     [](const Features& f) { return f.size >= 32 && f.digit; }},
    // Letters of any script in the local part and the domain (internationalised
    // addresses), and a top-level domain in its IDNA form (xn--...).
    {"email", R"([\p{L}\p{M}\p{N}._%+-]+@[\p{L}\p{M}\p{N}.-]+\.(?:[Xx][Nn]--[A-Za-z0-9-]+|[\p{L}\p{M}]{2,}))", false, 0,
     nullptr,
     [](const Features& f) { return f.at && f.dot; }},
    {"path", R"((?:/Users|/home)/[^/\s"']+(?:/[^\s"']*)?|[A-Za-z]:\\Users\\[^\\\s"']+(?:\\[^\s"']*)?)", false, 0,
     nullptr, [](const Features& f) { return f.slash || (f.colon && f.backslash); }},
    {"ip", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", false, 0, nullptr, [](const Features& f) { return f.digit && f.dot; }},
    {"ip",
     R"(\b(?:[0-9A-Fa-f]{1,4}:){4,7}[0-9A-Fa-f]{1,4}\b|(?:[0-9A-Fa-f]{1,4})?::(?:[0-9A-Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}\b)",
     false, 0, nullptr, [](const Features& f) { return f.colon; }},
    {"amount",
     R"(\b([A-Za-z_]*(?:amount|balance|cents|total|price)[A-Za-z_]*)("?\s*[:=]\s*"?)(-?\$?\d(?:[\d,]*\d)?(?:\.\d+)?))",
     true, 2, nullptr, [](const Features& f) { return f.digit; }},
    {"amount", R"(\(?-?\$\s?\d(?:[\d,]*\d)?(?:\.\d{1,2})?\)?-?)", false, 0, nullptr,
     [](const Features& f) { return f.digit && f.dollar; }},
    {"amount", R"(\(?-?\b\d{1,3}(?:,\d{3})+(?:\.\d{2})?\)?-?)", false, 0, nullptr,
     [](const Features& f) { return f.digit && f.comma; }},
    {"amount", R"(\(?-?\b\d+\.\d{2}(?:\.\d+)?\b\)?-?)", false, 0, NotVersion,
     [](const Features& f) { return f.digit && f.dot; }},
    {"account", R"((?:[Xx*•]{2,}[ -]?){1,4}\d{2,4}\b|(?:\.\.\.|…)\d{4}\b)", false, 0, nullptr,
     [](const Features& f) { return f.digit; }},
    {"account", R"(\b(account|acct|card|routing)(\s*(?:number|num|no\.?)?\s*[:#]?\s*)(\d[\d -]{2,}\d))", true, 2,
     nullptr, [](const Features& f) { return f.digit; }},
    {"account", R"(\b((?:ending(?:\s+in)?|last\s+four|last\s*4))(\s*:?\s*)(\d{4})\b)", true, 2, nullptr,
     [](const Features& f) { return f.digit; }},
    {"account", R"(#\s?\d{4,}\b)", false, 0, nullptr, [](const Features& f) { return f.digit && f.hash; }},
    {"account", R"(\b\d{4}[ -]\d{4}[ -]\d{4}[ -]\d{1,4}\b)", false, 0, nullptr,
     [](const Features& f) { return f.digit; }},
    {"account", R"(\b\d{9,}\b)", false, 0, nullptr, [](const Features& f) { return f.digit; }},
    {"code", R"(\b\d{6}\b|\b\d{8}\b)", false, 0, nullptr, [](const Features& f) { return f.digit; }},
    {"code", R"(\b[a-z2-7]{5}-[a-z2-7]{5}\b)", false, 0, HasDigit,
     [](const Features& f) { return f.digit && f.hyphen; }},
};

struct Compiled {
  const Rule* rule;
  std::unique_ptr<RE2> re;
};

// Compiled once; a pattern that does not compile is a programming error.
// Never destroyed: the log's thread may scrub a record while the process exits.
const std::vector<Compiled>& CompiledRules() {
  static const auto* compiled = new std::vector<Compiled>([] {
    std::vector<Compiled> out;
    for (const Rule& r : kRules) {
      RE2::Options opts;
      opts.set_log_errors(false);
      std::string pattern = r.ci ? std::string("(?i)") + r.pattern : std::string(r.pattern);
      auto re = std::make_unique<RE2>(pattern, opts);
      if (!re->ok()) {
        std::fprintf(stderr, "scrub: bad pattern %s: %s\n", r.pattern, re->error().c_str());
        std::abort();
      }
      out.push_back({&r, std::move(re)});
    }
    return out;
  }());
  return *compiled;
}

// RE2 matches only valid UTF-8, so a byte that is not would end a match such
// as the password of a URL or the rest of a home folder path half-way and
// leave the remainder readable. The patterns therefore run on a copy of the
// same length in which every such byte is \x01, a character that no pattern
// names: neither a word character nor white space, it matches the negated
// classes only. Spans are byte offsets valid in both texts.
std::string_view MatchableText(std::string_view text, std::string& copy) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t n = DecodeUtf8(text, i, r);
    if (n > 0) {
      i += n;
      continue;
    }
    if (copy.empty()) copy.assign(text);
    copy[i++] = '\x01';
  }
  return copy.empty() ? text : std::string_view(copy);
}

// The spans taken so far, keyed by start; they never overlap, so their ends
// rise with their starts and only the last one starting before `end` can
// overlap [start, end).
using Taken = std::map<size_t, Span>;

bool OverlapsTaken(const Taken& taken, size_t start, size_t end) {
  auto it = taken.lower_bound(end);
  if (it == taken.begin()) return false;
  --it;
  return it->second.end > start;
}

// The spans to replace or keep, sorted by start.
std::vector<Span> Find(std::string_view text) {
  Taken taken;
  const Features features(text);
  for (const Compiled& c : CompiledRules()) {
    if (c.rule->may_match && !c.rule->may_match(features)) continue;
    const int ngroups = c.rule->value_after_groups;
    std::vector<re2::StringPiece> m(1 + ngroups);
    size_t pos = 0;
    while (pos <= text.size()) {
      if (!c.re->Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) break;
      const size_t mstart = static_cast<size_t>(m[0].data() - text.data());
      const size_t mend = mstart + m[0].size();
      // Resume after this match; an empty match moves on by one byte.
      pos = mend > mstart ? mend : mend + 1;
      if (c.rule->accept && !c.rule->accept(std::string_view(m[0].data(), m[0].size()))) continue;
      size_t start = mstart;
      for (int g = 1; g <= ngroups; ++g) start += m[g].data() ? m[g].size() : 0;
      if (start >= mend || OverlapsTaken(taken, start, mend)) continue;
      taken.emplace(start, Span{start, mend, c.rule->kind});
    }
  }
  std::vector<Span> spans;
  spans.reserve(taken.size());
  for (const auto& [start, span] : taken) spans.push_back(span);
  return spans;
}

}  // namespace

Result Scrub(std::string_view text) {
  Result r;
  if (text.empty()) return r;
  std::string copy;
  const std::vector<Span> spans = Find(MatchableText(text, copy));
  r.Text.reserve(text.size());
  size_t last = 0;
  for (const Span& s : spans) {
    if (std::string_view(s.kind) == "keep") continue;
    r.Text.append(text.substr(last, s.start - last));
    r.Text.append("[").append(s.kind).append("]");
    ++r.Removed[s.kind];
    ++r.Total;
    last = s.end;
  }
  r.Text.append(text.substr(last));
  return r;
}

std::string RouteTemplate(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string out;
  out.reserve(path.size());
  size_t pos = 0;
  while (true) {
    const size_t slash = path.find('/', pos);
    const std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const bool digits =
        !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
    out.append(digits || IsUuid(seg) ? std::string_view(":id") : seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    pos = slash + 1;
  }
  return out;
}

}  // namespace zorv::platform::scrub
