#include "internal/imports/ofx.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "internal/imports/csv.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::imports {

namespace {

// ---- tree ----

// The elements live in one array and link their children by index (the first
// and last child, and each child's next sibling), so a deeply nested file is
// built and released without recursion, and an element costs a few integers
// however short its tag.
// How an element ended.
enum class ofxEnd : uint8_t {
  kOther,    // by another tag (an element it cannot hold, or an outer close)
  kOwnTag,   // by its own closing tag
  kFileEnd,  // still open where the file ends
};
struct ofxNode {
  uint32_t name = 0;        // one of ofxTree::nameIDs
  uint32_t text = 0;        // into ofxTree::texts; 0 for none
  uint32_t firstChild = 0;  // 0 for none: the root (node 0) is nobody's child
  uint32_t lastChild = 0;
  uint32_t nextSibling = 0;  // 0 for none
  ofxEnd end = ofxEnd::kOther;
};
struct ofxTree {
  std::vector<ofxNode> nodes{ofxNode{}};              // nodes[0] is the root
  std::unordered_map<std::string, uint32_t> nameIDs;  // upper case; from 1 (0 is the root's)
  std::vector<std::string> texts{""};                 // entities decoded, line ends as LF
};

// The UTF-8 of a character reference's digits ("233" or, with `hex`,
// "E9"); empty when they name no character a text may hold (NUL, a
// surrogate, past U+10FFFF, or no digits).
std::string characterOf(std::string_view digits, bool hex) {
  uint32_t c = 0;
  if (digits.empty() || digits.size() > 8) return {};
  for (const char d : digits) {
    uint32_t v = 0;
    if (d >= '0' && d <= '9') {
      v = static_cast<uint32_t>(d - '0');
    } else if (hex && d >= 'a' && d <= 'f') {
      v = static_cast<uint32_t>(d - 'a' + 10);
    } else if (hex && d >= 'A' && d <= 'F') {
      v = static_cast<uint32_t>(d - 'A' + 10);
    } else {
      return {};
    }
    c = c * (hex ? 16 : 10) + v;
  }
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  std::string out;
  appendRune(out, c);
  return out;
}

// A text between tags as its element holds it: CR LF and a lone CR become
// LF, and (with `entities`) the five entities and the numeric character
// references ("&#233;", "&#xE9;") are replaced in one pass; other references,
// and one that names no character, stay as written.
std::string decodeText(std::string_view s, bool entities = true) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      i += i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    if (c == '&' && entities) {
      const auto it = std::find_if(std::begin(kEntities), std::end(kEntities),
                                   [&](const auto& e) { return s.substr(i).starts_with(e.first); });
      if (it != std::end(kEntities)) {
        out.push_back(it->second);
        i += it->first.size();
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '#') {
        const bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
        const size_t from = i + (hex ? 3 : 2);
        const size_t semi = s.find(';', from);
        if (semi != std::string_view::npos && semi - from <= 8) {
          const std::string c = characterOf(s.substr(from, semi - from), hex);
          if (!c.empty()) {
            out += c;
            i = semi + 1;
            continue;
          }
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string ofxTagName(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  const size_t cut = s.find_first_of(" \t\r\n");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The aggregates of the format (elements that hold other elements) of its
// sign-on, sign-up, profile, bank, card, loan, investment, security-list and
// bill-payment messages. Every other element, known or not, holds a value:
// the SGML form leaves its closing tag out, so it ends where the next tag
// begins, empty or not.
bool isOFXAggregate(std::string_view name) {
  static constexpr std::string_view kAggregates[] = {
      // sign-on, sign-up and profile
      "OFX", "SIGNONMSGSRQV1", "SIGNONMSGSRSV1", "SONRQ", "SONRS", "STATUS", "FI", "PINCHTRNRQ", "PINCHTRNRS",
      "PINCHRQ", "PINCHRS", "CHALLENGETRNRQ", "CHALLENGETRNRS", "CHALLENGERQ", "CHALLENGERS", "MFACHALLENGETRNRQ",
      "MFACHALLENGETRNRS", "MFACHALLENGERQ", "MFACHALLENGERS", "MFACHALLENGE", "MFACHALLENGEA", "SIGNUPMSGSRQV1",
      "SIGNUPMSGSRSV1", "ENROLLTRNRQ", "ENROLLTRNRS", "ENROLLRQ", "ENROLLRS", "ACCTINFOTRNRQ", "ACCTINFOTRNRS",
      "ACCTINFORQ", "ACCTINFORS", "ACCTINFO", "BANKACCTINFO", "CCACCTINFO", "INVACCTINFO", "BPACCTINFO",
      "LOANACCTINFO", "ACCTTRNRQ", "ACCTTRNRS", "ACCTRQ", "ACCTRS", "SVCADD", "SVCCHG", "SVCDEL", "CHGUSERINFOTRNRQ",
      "CHGUSERINFOTRNRS", "CHGUSERINFORQ", "CHGUSERINFORS", "CLIENTENROLL", "WEBENROLL", "OTHERENROLL",
      "PROFMSGSRQV1", "PROFMSGSRSV1", "PROFTRNRQ", "PROFTRNRS", "PROFRQ", "PROFRS", "MSGSETLIST", "MSGSETCORE",
      "SIGNONINFOLIST", "SIGNONINFO", "SIGNONMSGSET", "SIGNONMSGSETV1", "SIGNUPMSGSET", "SIGNUPMSGSETV1",
      "BANKMSGSET", "BANKMSGSETV1", "CREDITCARDMSGSET", "CREDITCARDMSGSETV1", "INVSTMTMSGSET", "INVSTMTMSGSETV1",
      "BILLPAYMSGSET", "BILLPAYMSGSETV1", "EMAILMSGSET", "EMAILMSGSETV1", "SECLISTMSGSET", "SECLISTMSGSETV1",
      "PROFMSGSET", "PROFMSGSETV1", "EMAILPROF", "XFERPROF", "STPCHKPROF", "EMAILMSGSRQV1", "EMAILMSGSRSV1",
      // bank statements and their lines
      "BANKMSGSRQV1", "BANKMSGSRSV1", "STMTTRNRQ", "STMTTRNRS", "STMTRQ", "STMTRS", "BANKACCTFROM", "BANKACCTTO",
      "INCTRAN", "BANKTRANLIST", "BANKTRANLISTP", "STMTTRN", "STMTTRNP", "PAYEE", "EXTDPAYEE", "CURRENCY",
      "ORIGCURRENCY", "IMAGEDATA", "LEDGERBAL", "AVAILBAL", "BALLIST", "BAL", "STMTENDTRNRQ", "STMTENDTRNRS",
      "STMTENDRQ", "STMTENDRS", "CLOSING",
      // bank transfers, wires, stopped checks and mail
      "INTRATRNRQ", "INTRATRNRS", "INTRARQ", "INTRARS", "INTRAMODRQ", "INTRAMODRS", "INTRACANRQ", "INTRACANRS",
      "XFERINFO", "XFERPRCSTS", "INTERTRNRQ", "INTERTRNRS", "INTERRQ", "INTERRS", "INTERMODRQ", "INTERMODRS",
      "INTERCANRQ", "INTERCANRS", "WIRETRNRQ", "WIRETRNRS", "WIRERQ", "WIRERS", "WIRECANRQ", "WIRECANRS",
      "WIREBENEFICIARY", "WIREDESTBANK", "EXTBANKDESC", "RECINTRATRNRQ", "RECINTRATRNRS", "RECINTRARQ", "RECINTRARS",
      "RECURRINST", "STPCHKTRNRQ", "STPCHKTRNRS", "STPCHKRQ", "STPCHKRS", "CHKRANGE", "CHKDESC", "STPCHKNUM",
      "BANKMAILTRNRQ", "BANKMAILTRNRS", "BANKMAILRQ", "BANKMAILRS", "MAIL", "CHKMAILRS", "DEPMAILRS",
      // card statements
      "CREDITCARDMSGSRQV1", "CREDITCARDMSGSRSV1", "CCSTMTTRNRQ", "CCSTMTTRNRS", "CCSTMTRQ", "CCSTMTRS",
      "CCACCTFROM", "CCACCTTO", "CCSTMTENDTRNRQ", "CCSTMTENDTRNRS", "CCSTMTENDRQ", "CCSTMTENDRS", "CCCLOSING",
      "REWARDINFO",
      // loan statements
      "LOANMSGSRQV1", "LOANMSGSRSV1", "LOANSTMTTRNRQ", "LOANSTMTTRNRS", "LOANSTMTRQ", "LOANSTMTRS", "LOANACCTFROM",
      "LOANACCTTO", "LOANTRANLIST", "LOANSTMTTRN", "LOANTRNAMT",
      // investment statements and securities
      "INVSTMTMSGSRQV1", "INVSTMTMSGSRSV1", "INVSTMTTRNRQ", "INVSTMTTRNRS", "INVSTMTRQ", "INVSTMTRS", "INVACCTFROM",
      "INVACCTTO", "INCPOS", "INVTRANLIST", "INVBANKTRAN", "INVTRAN", "INVBUY", "INVSELL", "BUYDEBT", "BUYMF",
      "BUYOPT", "BUYOTHER", "BUYSTOCK", "CLOSUREOPT", "INCOME", "INVEXPENSE", "JRNLFUND", "JRNLSEC",
      "MARGININTEREST", "REINVEST", "RETOFCAP", "SELLDEBT", "SELLMF", "SELLOPT", "SELLOTHER", "SELLSTOCK", "SPLIT",
      "TRANSFER", "SECID", "INVPOSLIST", "INVPOS", "POSDEBT", "POSMF", "POSOPT", "POSOTHER", "POSSTOCK", "INVBAL",
      "INVOOLIST", "OO", "OOBUYDEBT", "OOBUYMF", "OOBUYOPT", "OOBUYOTHER", "OOBUYSTOCK", "OOSELLDEBT", "OOSELLMF",
      "OOSELLOPT", "OOSELLOTHER", "OOSELLSTOCK", "SWITCHMF", "INV401K", "INV401KBAL", "MATCHINFO", "CONTRIBINFO",
      "CONTRIBSECURITY", "VESTINFO", "LOANINFO", "YEARTODATE", "SECLISTMSGSRQV1", "SECLISTMSGSRSV1", "SECLISTTRNRQ",
      "SECLISTTRNRS", "SECLISTRQ", "SECLISTRS", "SECLIST", "SECRQ", "SECINFO", "DEBTINFO", "MFINFO", "OPTINFO",
      "OTHERINFO", "STOCKINFO", "MFASSETCLASS", "PORTION", "FIMFASSETCLASS", "FIPORTION",
      // bill payment
      "BILLPAYMSGSRQV1", "BILLPAYMSGSRSV1", "PMTTRNRQ", "PMTTRNRS", "PMTRQ", "PMTRS", "PMTINFO", "PMTPRCSTS",
      "PAYEETRNRQ", "PAYEETRNRS", "PAYEERQ", "PAYEERS", "PAYEEMODRQ", "PAYEEMODRS", "PAYEEDELRQ", "PAYEEDELRS",
      "PMTINQRQ", "PMTINQRS", "PMTMODRQ", "PMTMODRS", "PMTCANCRQ", "PMTCANCRS", "EXTDPMT", "EXTDPMTINV", "DISCOUNT",
      "ADJUSTMENT", "LINEITEM"};
  static const std::unordered_set<std::string_view> kSet(std::begin(kAggregates), std::end(kAggregates));
  return kSet.contains(name);
}

// The aggregates this reader reads into: they hold what follows them up to
// their own closing tag, an outer one, or the file's end, even where the
// file never closes one (a bank that leaves its lines open, a file cut
// short). Another aggregate that the file never closes by name is taken as
// a value, empty or not: exports leave <CURRENCY>, <ORIGCURRENCY> or <PAYEE>
// empty and open, and one that held something has its elements read by the
// element it stands in.
bool isOFXReadAggregate(std::string_view name) {
  static constexpr std::string_view kRead[] = {
      "OFX",      "SIGNONMSGSRSV1", "SONRS",        "FI",        "BANKMSGSRSV1", "STMTTRNRS",   "STMTRS",
      "BANKACCTFROM", "BANKTRANLIST", "STMTTRN",  "LEDGERBAL", "CREDITCARDMSGSRSV1", "CCSTMTTRNRS", "CCSTMTRS",
      "CCACCTFROM"};
  return std::find(std::begin(kRead), std::end(kRead), name) != std::end(kRead);
}

// Where the elements of a statement belong: one opened while an element of
// its parent's kind is open goes into the innermost such one, and what is
// open inside that one ends first. So a line whose closing tag is left out
// ends at the next line, a list left open ends at the balance after it, and
// a statement left open at the next statement. At most two parents; "" for
// none.
struct ofxPlacement {
  std::string_view element;
  std::string_view names[2];  // its parents (kPlacements) or its elements (kContents)
};
constexpr ofxPlacement kPlacements[] = {
    {"STMTTRN", {"BANKTRANLIST", "INVBANKTRAN"}}, {"BANKTRANLIST", {"STMTRS", "CCSTMTRS"}},
    {"LEDGERBAL", {"STMTRS", "CCSTMTRS"}},        {"AVAILBAL", {"STMTRS", "CCSTMTRS"}},
    {"BALLIST", {"STMTRS", "CCSTMTRS"}},          {"STMTRS", {"STMTTRNRS", ""}},
    {"CCSTMTRS", {"CCSTMTTRNRS", ""}},            {"STMTTRNRS", {"BANKMSGSRSV1", ""}},
    {"CCSTMTTRNRS", {"CREDITCARDMSGSRSV1", ""}},  {"SONRS", {"SIGNONMSGSRSV1", ""}},
};
// The aggregates whose every element is named here, all of them values: one
// of them left open and empty (exports do so even where they close another)
// ends where an element it cannot hold begins.
constexpr ofxPlacement kContents[] = {
    {"CURRENCY", {"CURRATE", "CURSYM"}},
    {"ORIGCURRENCY", {"CURRATE", "CURSYM"}},
};
// A message set ("BANKMSGSRSV1", ...) belongs in <OFX>.
bool isOFXMessageSet(std::string_view name) {
  return name.size() > 8 && (name.ends_with("MSGSRSV1") || name.ends_with("MSGSRQV1"));
}

// Builds the tree as the tags come, closing the elements the SGML form
// leaves open: a value ends at the next tag, and an element of a statement
// ends where another that cannot be inside it begins (see kPlacements). A
// close tag ends the innermost open element of its name and every element
// opened inside it; one whose name is not open is dropped. The open elements
// are counted by name, so an unmatched close tag costs one look-up and every
// element is closed at most once: the building takes time in proportion to
// the tags, whatever their order.
class ofxTreeBuilder {
 public:
  // `tags`: at most how many tags will come. The arrays are sized for them
  // at once (pages that are never written cost no memory), so they are
  // never copied as they grow. `closedNames`: the names the file has a
  // closing tag for somewhere.
  ofxTreeBuilder(readWork& work, size_t tags, std::unordered_set<std::string> closedNames)
      : work_(work), closedNames_(std::move(closedNames)) {
    t_.nodes.reserve(tags + 1);
    stack_.reserve(tags + 1);
  }

  void Text(std::string text) {
    ofxNode& top = t_.nodes[stack_.back()];
    if (top.text == 0) {
      top.text = static_cast<uint32_t>(t_.texts.size());
      t_.texts.push_back(std::move(text));
    } else {
      t_.texts[top.text] += text;
    }
  }

  void Open(std::string name) {
    const uint32_t id = intern(std::move(name));
    // An open element that already holds text, or one that only ever holds
    // a value, ends here: its closing tag was left out (only text with more
    // than white space is kept).
    if (stack_.size() > 1 && (t_.nodes[stack_.back()].text != 0 || !aggregate_[t_.nodes[stack_.back()].name])) {
      pop(ofxEnd::kOther);
    }
    if (const auto& holds = holds_[t_.nodes[stack_.back()].name]; holds[0] != 0 && id != holds[0] && id != holds[1]) {
      pop(ofxEnd::kOther);
    }
    const auto& parents = parents_[id];
    if (parents[0] != 0 && (open_[parents[0]] != 0 || (parents[1] != 0 && open_[parents[1]] != 0))) {
      while (t_.nodes[stack_.back()].name != parents[0] && t_.nodes[stack_.back()].name != parents[1]) {
        pop(ofxEnd::kOther);
      }
    }
    ++open_[id];
    const auto idx = static_cast<uint32_t>(t_.nodes.size());
    t_.nodes.push_back(ofxNode{id, 0, 0, 0, 0});
    ofxNode& parent = t_.nodes[stack_.back()];
    if (parent.firstChild == 0) {
      parent.firstChild = idx;
    } else {
      t_.nodes[parent.lastChild].nextSibling = idx;
    }
    parent.lastChild = idx;
    stack_.push_back(idx);
  }

  void Close(const std::string& name) {
    const auto it = t_.nameIDs.find(name);
    if (it == t_.nameIDs.end() || open_[it->second] == 0) return;
    while (stack_.size() > 1) {
      const bool match = t_.nodes[stack_.back()].name == it->second;
      pop(match ? ofxEnd::kOwnTag : ofxEnd::kOther);
      if (match) return;
    }
  }

  ofxTree Take() && {
    for (size_t i = 1; i < stack_.size(); ++i) t_.nodes[stack_[i]].end = ofxEnd::kFileEnd;
    return std::move(t_);
  }

 private:
  uint32_t intern(std::string name) {
    const auto [it, fresh] = t_.nameIDs.try_emplace(std::move(name), static_cast<uint32_t>(open_.size()));
    const uint32_t id = it->second;
    if (fresh) {
      const std::string& n = it->first;  // stays where it is as the map grows
      open_.push_back(0);
      aggregate_.push_back(isOFXAggregate(n) && (isOFXReadAggregate(n) || closedNames_.contains(n)));
      parents_.push_back({0, 0});
      holds_.push_back({0, 0});
      if (isOFXMessageSet(n)) parents_[id][0] = intern("OFX");
      for (const auto& p : kPlacements) {
        if (p.element != n) continue;
        const uint32_t first = intern(std::string(p.names[0]));
        const uint32_t second = p.names[1].empty() ? 0 : intern(std::string(p.names[1]));
        parents_[id] = {first, second};
      }
      for (const auto& c : kContents) {
        if (c.element == n) holds_[id] = {intern(std::string(c.names[0])), intern(std::string(c.names[1]))};
      }
    }
    return id;
  }

  void pop(ofxEnd end) {
    work_.Step();
    ofxNode& top = t_.nodes[stack_.back()];
    top.end = end;
    --open_[top.name];
    stack_.pop_back();
  }

  readWork& work_;
  const std::unordered_set<std::string> closedNames_;
  ofxTree t_;
  std::vector<uint32_t> stack_{0};
  std::vector<uint32_t> open_{0};  // open elements per name id (the root aside)
  std::vector<bool> aggregate_{true};  // per name id: whether it holds elements
  std::vector<std::array<uint32_t, 2>> parents_{{0, 0}};  // per name id: kPlacements' parents, 0 for none
  std::vector<std::array<uint32_t, 2>> holds_{{0, 0}};    // per name id: kContents' elements, 0 for none
};

// The names of the elements the file closes somewhere, upper case: one
// step per closing tag.
std::unordered_set<std::string> closedNamesOf(readWork& work, std::string_view in) {
  std::unordered_set<std::string> out;
  for (size_t i = in.find("</"); i != std::string_view::npos; i = in.find("</", i)) {
    const size_t gt = in.find('>', i + 2);
    if (gt == std::string_view::npos) break;
    work.Step();
    out.insert(ofxTagName(in.substr(i + 2, gt - i - 2)));
    i = gt + 1;
  }
  return out;
}

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

// Reads the tags and texts of the file into the tree builder, one step per
// byte passed over.
ofxTree readOFXTree(readWork& work, std::string_view in) {
  const auto tags = std::min(std::count(in.begin(), in.end(), '<'), std::count(in.begin(), in.end(), '>'));
  ofxTreeBuilder b(work, static_cast<size_t>(tags), closedNamesOf(work, in));
  size_t i = 0;
  while (i < in.size()) {
    const size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) break;  // text after the last tag is dropped
    const std::string_view text = in.substr(i, lt - i);
    if (!trimSpace(text).empty()) b.Text(decodeText(text));
    if (in.substr(lt).starts_with(kCDataOpen)) {
      // A CDATA section is text as written, up to its end.
      const size_t from = lt + kCDataOpen.size();
      const size_t end = in.find(kCDataClose, from);
      if (end == std::string_view::npos) break;
      work.Step(end + kCDataClose.size() - i);
      if (end > from) b.Text(decodeText(in.substr(from, end - from), false));
      i = end + kCDataClose.size();
      continue;
    }
    const size_t gt = in.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    work.Step(gt + 1 - i);
    const std::string_view tag = trimSpace(in.substr(lt + 1, gt - lt - 1));
    i = gt + 1;
    if (tag.empty() || tag.front() == '!' || tag.front() == '?') continue;
    if (tag.front() == '/') {
      b.Close(ofxTagName(tag.substr(1)));
    } else if (tag.back() == '/') {
      std::string name = ofxTagName(tag.substr(0, tag.size() - 1));
      b.Open(name);
      b.Close(name);
    } else {
      b.Open(ofxTagName(tag));
    }
  }
  return std::move(b).Take();
}

// Look-ups among the direct children of a node, one step per child looked at.
class ofxView {
 public:
  ofxView(readWork& work, const ofxTree& t) : work_(work), t_(t) {}
  [[nodiscard]] std::optional<uint32_t> find(std::optional<uint32_t> node, std::string_view name) const {
    std::optional<uint32_t> out;
    if (node) {
      each(*node, name, [&](uint32_t c) {
        out = c;
        return true;
      });
    }
    return out;
  }
  [[nodiscard]] std::vector<uint32_t> findAll(uint32_t node, std::string_view name) const {
    std::vector<uint32_t> out;
    each(node, name, [&](uint32_t c) {
      out.push_back(c);
      return false;
    });
    return out;
  }
  // Whether the element was ended by its own closing tag.
  [[nodiscard]] bool closed(uint32_t node) const { return t_.nodes[node].end == ofxEnd::kOwnTag; }
  // Whether the file ends inside the element.
  [[nodiscard]] bool cut(uint32_t node) const { return t_.nodes[node].end == ofxEnd::kFileEnd; }
  // The id of a name the file uses; 0, which names no element, otherwise.
  [[nodiscard]] uint32_t nameID(std::string_view name) const {
    const auto id = t_.nameIDs.find(std::string(name));
    return id == t_.nameIDs.end() ? 0 : id->second;
  }
  [[nodiscard]] uint32_t nameOf(uint32_t node) const { return t_.nodes[node].name; }
  [[nodiscard]] std::string text(uint32_t node) const { return std::string(trimSpace(t_.texts[t_.nodes[node].text])); }
  // Calls fn(element, parent) for every element inside `node`, in file
  // order, one step each.
  template <class Fn>
  void eachInside(uint32_t node, Fn&& fn) const {
    std::vector<std::pair<uint32_t, uint32_t>> next;  // (element, parent), the next to visit last
    if (t_.nodes[node].firstChild != 0) next.emplace_back(t_.nodes[node].firstChild, node);
    while (!next.empty()) {
      const auto [c, parent] = next.back();
      next.pop_back();
      work_.Step();
      fn(c, parent);
      if (t_.nodes[c].nextSibling != 0) next.emplace_back(t_.nodes[c].nextSibling, parent);
      if (t_.nodes[c].firstChild != 0) next.emplace_back(t_.nodes[c].firstChild, c);
    }
  }
  [[nodiscard]] std::string childText(std::optional<uint32_t> node, std::string_view name) const {
    const auto c = find(node, name);
    return c ? std::string(trimSpace(t_.texts[t_.nodes[*c].text])) : std::string();
  }

 private:
  // Calls fn with each child of `node` named `name` until it returns true.
  template <class Fn>
  void each(uint32_t node, std::string_view name, Fn&& fn) const {
    const auto id = t_.nameIDs.find(std::string(name));
    if (id == t_.nameIDs.end()) return;
    for (uint32_t c = t_.nodes[node].firstChild; c != 0; c = t_.nodes[c].nextSibling) {
      work_.Step();
      if (t_.nodes[c].name == id->second && fn(c)) return;
    }
  }

  readWork& work_;
  const ofxTree& t_;
};

std::string bankAcctType(std::string_view raw) {
  std::string t(trimSpace(raw));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (t == "SAVINGS" || t == "MONEYMRKT" || t == "CD") return "savings";
  if (t == "CREDITLINE") return "loan";
  return "checking";
}

// The lines of a statement: every <STMTTRN> inside it, in file order, in its
// list or not (a file whose list is missing or broken loses no line over
// it). An amount outside any line is named as a line that could not be read,
// so a statement missing a line never looks whole.
void extractTransactions(const ofxView& v, uint32_t stmt, ofxAccountStatement& st) {
  const uint32_t line = v.nameID("STMTTRN"), amount = v.nameID("TRNAMT");
  if (amount == 0) return;
  std::vector<uint32_t> lines;
  std::vector<std::string> stray;
  v.eachInside(stmt, [&](uint32_t c, uint32_t parent) {
    if (v.nameOf(c) == line) {
      lines.push_back(c);
    } else if (v.nameOf(c) == amount && v.nameOf(parent) != line) {
      stray.push_back("an amount outside any <STMTTRN> could not be read as a transaction: " +
                      platform::Quote(v.text(c)));
    }
  });
  int n = 0;
  std::string err;
  for (uint32_t trn : lines) {
    ++n;
    ofxRow row;
    const auto cents = parseOFXAmountCents(v.childText(trn, "TRNAMT"), err);
    if (!cents) {
      st.RowErrors.push_back("transaction " + std::to_string(n) + ": " + err);
      continue;
    }
    const auto date = parseOFXDate(v.childText(trn, "DTPOSTED"), err);
    if (!date) {
      st.RowErrors.push_back("transaction " + std::to_string(n) + ": " + err);
      continue;
    }
    row.AmountCents = *cents;
    row.Date = *date;
    row.Payee = v.childText(trn, "NAME");
    if (row.Payee.empty()) row.Payee = v.childText(v.find(trn, "PAYEE"), "NAME");
    std::string memo = v.childText(trn, "MEMO");
    if (!memo.empty()) row.Memo = std::move(memo);
    row.FITID = v.childText(trn, "FITID");
    st.Rows.push_back(std::move(row));
  }
  st.RowErrors.insert(st.RowErrors.end(), std::make_move_iterator(stray.begin()), std::make_move_iterator(stray.end()));
}

// An amount with its thousands grouped by commas ("3,454.90"), as some
// banks write their balances, without them; any other text as it is.
std::string withoutGroups(std::string_view t) {
  std::string out;
  size_t digitsAfter = 0;  // digits since the last comma, when one was met
  bool grouped = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ',') {
      if (out.empty() || (grouped && digitsAfter != 3)) return std::string(t);
      grouped = true;
      digitsAfter = 0;
      continue;
    }
    if (t[i] >= '0' && t[i] <= '9') {
      ++digitsAfter;
    } else if (grouped) {
      if (digitsAfter != 3) return std::string(t);
      grouped = false;
    }
    out.push_back(t[i]);
  }
  if (grouped && digitsAfter != 3) return std::string(t);
  return out;
}

// The statement's ledger balance.
void ledgerBalance(const ofxView& v, uint32_t stmt, ofxAccountStatement& st) {
  const auto bal = v.find(stmt, "LEDGERBAL");
  if (!bal) return;
  std::string err;
  const auto cents = parseOFXAmountCents(withoutGroups(trimSpace(v.childText(bal, "BALAMT"))), err);
  if (!cents) {
    st.Notes.push_back("the ledger balance " + platform::Quote(v.childText(bal, "BALAMT")) +
                       " could not be read as an amount, so the statement has no balance to check against");
    return;
  }
  st.LedgerBalanceCents = *cents;
  st.HasLedgerBalance = true;
  st.LedgerDate = parseOFXDate(v.childText(bal, "DTASOF"), err);
}

// The words of a statement that the file ends inside of: what it held is
// kept, but rows and its balance may be missing.
constexpr std::string_view kCutOff = "the file ends before the statement closes: it may be cut off";

void noteCutOff(ofxAccountStatement& st) {
  if (std::find(st.RowErrors.begin(), st.RowErrors.end(), kCutOff) == st.RowErrors.end()) {
    st.RowErrors.emplace_back(kCutOff);
  }
}

// The statements of one message set: bank ("BANKMSGSRSV1", "STMTTRNRS",
// "STMTRS", "BANKACCTFROM") or credit card ("CREDITCARDMSGSRSV1", ...).
// `elements` receives each statement's element, beside `out`.
// The words of a <STATUS> that is not a success ("\"Account closed\" (code
// 2000)"); empty for a success or none.
std::string statusWords(const ofxView& v, std::optional<uint32_t> holder) {
  const auto status = v.find(holder, "STATUS");
  if (!status) return {};
  const std::string code = v.childText(status, "CODE"), message = v.childText(status, "MESSAGE");
  if (code.empty() || code == "0") return {};
  return message.empty() ? "code " + code : platform::Quote(message) + " (code " + code + ")";
}

void extractStatements(const ofxView& v, uint32_t ofx, bool card, const std::string& institution,
                       const std::string& institutionID, std::vector<ofxAccountStatement>& out,
                       std::vector<uint32_t>& elements, std::vector<std::string>& refused) {
  const auto set = v.find(ofx, card ? "CREDITCARDMSGSRSV1" : "BANKMSGSRSV1");
  if (!set) return;
  for (uint32_t trnrs : v.findAll(*set, card ? "CCSTMTTRNRS" : "STMTTRNRS")) {
    const auto stmt = v.find(trnrs, card ? "CCSTMTRS" : "STMTRS");
    if (!stmt) {
      // The bank sent its error in place of the statement.
      if (std::string words = statusWords(v, trnrs); !words.empty()) refused.push_back(std::move(words));
      continue;
    }
    const auto from = v.find(stmt, card ? "CCACCTFROM" : "BANKACCTFROM");
    if (!from) continue;
    ofxAccountStatement st;
    const std::string acct = v.childText(from, "ACCTID");
    // Without its account number a statement could only be told from
    // another account's of the same bank by guessing.
    if (acct.empty()) {
      throw platform::Error::Plain(std::string("a statement gives no account number: its <ACCTID> in <") +
                                   (card ? "CCACCTFROM" : "BANKACCTFROM") + "> is empty");
    }
    if (card) {
      st.ExternalRef = "cc:" + acct;
      st.AccountType = "credit_card";
    } else {
      st.ExternalRef = "bank:" + v.childText(from, "BANKID") + ":" + acct;
      st.AccountType = bankAcctType(v.childText(from, "ACCTTYPE"));
    }
    st.Institution = institution;
    st.InstitutionID = institutionID;
    const auto list = v.find(stmt, "BANKTRANLIST");
    ledgerBalance(v, *stmt, st);
    if (list) {
      std::string err;
      st.ListEnd = parseOFXDate(v.childText(*list, "DTEND"), err);
    }
    st.Last4 = last4(acct);
    extractTransactions(v, *stmt, st);
    if (v.cut(*stmt)) noteCutOff(st);
    out.push_back(std::move(st));
    elements.push_back(*stmt);
  }
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::vector<ofxAccountStatement> parseOFXStatements(readWork& work, std::string_view content) {
  // NUL bytes are no text of the format: some exports pad the file (or a
  // name) with them.
  std::string withoutNUL;
  if (content.find('\0') != std::string_view::npos) {
    withoutNUL.reserve(content.size());
    std::copy_if(content.begin(), content.end(), std::back_inserter(withoutNUL), [](char c) { return c != '\0'; });
    content = withoutNUL;
  }
  const ofxTree tree = readOFXTree(work, content);
  const ofxView v(work, tree);
  const auto ofx = v.find(0, "OFX");
  if (!ofx) throw platform::Error::Plain("parse ofx: no <OFX> root element found");
  const auto fi = v.find(v.find(v.find(ofx, "SIGNONMSGSRSV1"), "SONRS"), "FI");
  const std::string institution = v.childText(fi, "ORG");
  std::string institutionID = v.childText(fi, "FID");
  if (institutionID.empty()) institutionID = institution;
  std::vector<ofxAccountStatement> out;
  std::vector<uint32_t> elements;
  std::vector<std::string> refused;
  if (std::string words = statusWords(v, v.find(v.find(ofx, "SIGNONMSGSRSV1"), "SONRS")); !words.empty()) {
    refused.push_back(std::move(words));
  }
  extractStatements(v, *ofx, false, institution, institutionID, out, elements, refused);
  extractStatements(v, *ofx, true, institution, institutionID, out, elements, refused);
  // What the file holds that is not read here.
  std::vector<std::string> unread;
  if (v.find(ofx, "INVSTMTMSGSRSV1")) unread.emplace_back("investment statements");
  if (v.find(ofx, "LOANMSGSRSV1")) unread.emplace_back("loan statements");
  std::string notRead;
  for (const auto& u : unread) notRead += (notRead.empty() ? "" : " and ") + u;
  std::string bank;
  for (const auto& r : refused) bank += (bank.empty() ? "" : "; ") + r;
  if (out.empty()) {
    std::string words = "no accounts found in OFX file";
    if (!bank.empty()) words += ": the bank answered with an error instead of a statement: " + bank;
    if (!notRead.empty()) words += (bank.empty() ? ": " : "; ") + std::string("it holds ") + notRead + ", which are not read";
    throw platform::Error::Plain(words);
  }
  if (!bank.empty()) out[0].Notes.push_back("the bank answered a statement of the file with an error: " + bank);
  if (!notRead.empty()) out[0].Notes.push_back("the file's " + notRead + " are not read");
  // A file that ends before </OFX> may have lost what came after its last
  // statement (elements are numbered in file order).
  if (v.cut(*ofx)) noteCutOff(out[std::max_element(elements.begin(), elements.end()) - elements.begin()]);
  return out;
}

std::optional<platform::Timestamp> parseOFXDate(std::string_view text, std::string& err) {
  std::string_view s = trimSpace(text);
  if (const size_t b = s.find('['); b != std::string_view::npos) s = s.substr(0, b);
  if (const size_t d = s.find('.'); d != std::string_view::npos) s = s.substr(0, d);
  if (s.size() != 8 && s.size() != 12 && s.size() != 14) {
    err = "unrecognized OFX date of " + std::to_string(s.size()) + " characters";
    return std::nullopt;
  }
  if (!allDigits(s)) {
    err = "invalid OFX date " + platform::Quote(s);
    return std::nullopt;
  }
  const int year = number(s.substr(0, 4)), month = number(s.substr(4, 2)), day = number(s.substr(6, 2));
  const int hour = s.size() >= 12 ? number(s.substr(8, 2)) : 0;
  const int minute = s.size() >= 12 ? number(s.substr(10, 2)) : 0;
  const int second = s.size() == 14 ? number(s.substr(12, 2)) : 0;
  if (!platform::Date::Valid(year, month, day) || hour > 23 || minute > 59 || second > 59) {
    err = "invalid OFX date " + platform::Quote(s);
    return std::nullopt;
  }
  const int64_t days = platform::Date::FromYMD(year, month, day).days;
  return platform::Timestamp{((static_cast<int64_t>(days) * 24 + hour) * 60 + minute) * 60'000'000LL +
                             static_cast<int64_t>(second) * 1'000'000LL};
}

std::optional<int64_t> parseOFXAmountCents(std::string_view text, std::string& err) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.front() == '+') s = trimSpace(s.substr(1));
  if (s.empty()) {
    err = "empty OFX amount";
    return std::nullopt;
  }
  auto invalid = [&]() -> std::optional<int64_t> {
    err = "invalid OFX amount";
    return std::nullopt;
  };
  // An optional "-", digits with an optional fraction, an optional exponent.
  size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  std::string digits;  // the significant digits, the decimal point dropped
  int64_t scale = 0;   // digits after the decimal point
  size_t count = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits.push_back(s[i++]), ++count;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits.push_back(s[i++]), ++scale, ++count;
  }
  if (count == 0) return invalid();
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expDigits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++expDigits) {
      exp = exp * 10 + (s[i] - '0');
      if (exp > 1'000'000) return invalid();  // no statement amount is written so
    }
    if (expDigits == 0) return invalid();
    if (expNegative) exp = -exp;
  }
  if (i != s.size()) return invalid();

  // value = digits x 10^(exp - scale); cents = digits x 10^k.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  const int64_t k = exp - scale + 2;
  constexpr uint64_t kMaxCents = static_cast<uint64_t>(INT64_MAX);
  if (k >= 0) {
    if (static_cast<int64_t>(digits.size()) + k > 19) return invalid();
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t n = 0; n < k; ++n) {
      if (v > kMaxCents / 10) return invalid();
      v *= 10;
    }
    if (v > kMaxCents) return invalid();
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  // A whole number of cents when the digits below the cent are zeros.
  const auto drop = static_cast<size_t>(-k);
  if (drop < digits.size() && digits.find_first_not_of('0', digits.size() - drop) == std::string::npos) {
    const std::string whole = digits.substr(0, digits.size() - drop);
    if (whole.size() > 19) return invalid();
    uint64_t v = 0;
    for (char c : whole) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kMaxCents) return invalid();
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  // Otherwise the nearest double of the exact product, rounded half away from zero.
  const std::string product = digits + "e" + std::to_string(k);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(product.data(), product.data() + product.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Only a product far below one cent is out of range here.
    if (static_cast<int64_t>(digits.size()) + k > 0) return invalid();
    return 0;
  }
  if (ec != std::errc() || ptr != product.data() + product.size()) return invalid();
  const double r = std::round(d);
  if (!(r < 9.2233720368547758e18)) return invalid();
  const auto v = static_cast<int64_t>(r);
  return negative ? -v : v;
}

std::string last4(std::string_view id) {
  std::vector<std::string_view> kept;
  while (!id.empty()) {
    const auto b0 = static_cast<unsigned char>(id[0]);
    size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    UChar32 r = -1;
    if (n == 0 || n > id.size()) {
      n = 1;
    } else if (n == 1) {
      r = b0;
    } else {
      UChar32 c = b0 & (0xFF >> (n + 1));
      bool ok = true;
      for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(id[i]);
        if ((b & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        c = (c << 6) | (b & 0x3F);
      }
      static constexpr UChar32 kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && c >= kMin[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        r = c;
      } else {
        n = 1;
      }
    }
    if (r >= 0 && (u_isalpha(r) || u_isdigit(r))) kept.push_back(id.substr(0, n));
    id.remove_prefix(n);
  }
  std::string out;
  for (size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); ++i) out.append(kept[i]);
  return out;
}

std::string_view ofxAccountTypeLabel(std::string_view type) {
  if (type == "checking") return "Checking";
  if (type == "savings") return "Savings";
  if (type == "credit_card") return "Credit Card";
  if (type == "loan") return "Line of Credit";
  return {};
}

}  // namespace zorv::imports
