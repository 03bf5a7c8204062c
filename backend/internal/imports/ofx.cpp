#include "internal/imports/ofx.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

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
struct ofxNode {
  uint32_t name = 0;        // one of ofxTree::nameIDs
  uint32_t text = 0;        // into ofxTree::texts; 0 for none
  uint32_t firstChild = 0;  // 0 for none: the root (node 0) is nobody's child
  uint32_t lastChild = 0;
  uint32_t nextSibling = 0;  // 0 for none
  bool closed = false;       // ended by its own closing tag
};
struct ofxTree {
  std::vector<ofxNode> nodes{ofxNode{}};              // nodes[0] is the root
  std::unordered_map<std::string, uint32_t> nameIDs;  // upper case; from 1 (0 is the root's)
  std::vector<std::string> texts{""};                 // entities decoded, line ends as LF
};

// A text between tags as its element holds it: CR LF and a lone CR become
// LF, and (with `entities`) the five entities are replaced in one pass;
// other references stay as written.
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

// The elements of a statement file that hold a value, never other
// elements. The SGML form leaves their closing tags out, so one left empty
// ("<BRANCHID>" then "<ACCTID>...") is known by its name to end where the
// next tag begins; another element is known to be a leaf by its text.
bool isOFXLeaf(std::string_view name) {
  static constexpr std::string_view kLeaves[] = {
      // sign-on and status
      "CODE", "SEVERITY", "MESSAGE", "DTSERVER", "LANGUAGE", "DTPROFUP", "DTACCTUP", "ORG", "FID", "USERKEY",
      "TSKEYEXPIRE", "SESSCOOKIE", "ACCESSKEY", "INTU.BID", "INTU.USERID", "TRNUID", "CLTCOOKIE", "CURDEF",
      // accounts
      "BANKID", "BRANCHID", "ACCTID", "ACCTTYPE", "ACCTKEY",
      // transaction lists and transactions
      "DTSTART", "DTEND", "TRNTYPE", "DTPOSTED", "DTUSER", "DTAVAIL", "TRNAMT", "FITID", "CORRECTFITID",
      "CORRECTACTION", "SRVRTID", "CHECKNUM", "REFNUM", "SIC", "PAYEEID", "NAME", "EXTDNAME", "MEMO", "CURRATE",
      "CURSYM", "INV401KSOURCE",
      // payees
      "ADDR1", "ADDR2", "ADDR3", "CITY", "STATE", "POSTALCODE", "COUNTRY", "PHONE",
      // balances
      "BALAMT", "DTASOF", "MKTGINFO"};
  return std::find(std::begin(kLeaves), std::end(kLeaves), name) != std::end(kLeaves);
}

// Builds the tree as the tags come, closing the leaves the SGML form leaves
// open. A close tag ends the innermost open element of its name and every
// element opened inside it; one whose name is not open is dropped. The open
// elements are counted by name, so an unmatched close tag costs one look-up
// and every element is closed at most once: the building takes time in
// proportion to the tags, whatever their order.
class ofxTreeBuilder {
 public:
  // `tags`: at most how many tags will come. The arrays are sized for them
  // at once (pages that are never written cost no memory), so they are
  // never copied as they grow.
  ofxTreeBuilder(readWork& work, size_t tags) : work_(work) {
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
    // An open element that already holds text, or one that only ever holds
    // a value, is a leaf whose closing tag was left out (only text with
    // more than white space is kept).
    if (stack_.size() > 1 && (t_.nodes[stack_.back()].text != 0 || leaf_[t_.nodes[stack_.back()].name])) pop();
    const uint32_t id = intern(std::move(name));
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
      ofxNode& top = t_.nodes[stack_.back()];
      const bool match = top.name == it->second;
      top.closed = match;
      pop();
      if (match) return;
    }
  }

  ofxTree Take() && { return std::move(t_); }

 private:
  uint32_t intern(std::string name) {
    const auto [it, fresh] = t_.nameIDs.try_emplace(std::move(name), static_cast<uint32_t>(open_.size()));
    if (fresh) {
      open_.push_back(0);
      leaf_.push_back(isOFXLeaf(it->first));
    }
    return it->second;
  }

  void pop() {
    work_.Step();
    --open_[t_.nodes[stack_.back()].name];
    stack_.pop_back();
  }

  readWork& work_;
  ofxTree t_;
  std::vector<uint32_t> stack_{0};
  std::vector<uint32_t> open_{0};  // open elements per name id (the root aside)
  std::vector<bool> leaf_{false};  // per name id: isOFXLeaf
};

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

// Reads the tags and texts of the file into the tree builder, one step per
// byte passed over.
ofxTree readOFXTree(readWork& work, std::string_view in) {
  const auto tags = std::min(std::count(in.begin(), in.end(), '<'), std::count(in.begin(), in.end(), '>'));
  ofxTreeBuilder b(work, static_cast<size_t>(tags));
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
  [[nodiscard]] bool closed(uint32_t node) const { return t_.nodes[node].closed; }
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

void extractTransactions(const ofxView& v, std::optional<uint32_t> list, ofxAccountStatement& st) {
  if (!list) return;
  int n = 0;
  std::string err;
  for (uint32_t trn : v.findAll(*list, "STMTTRN")) {
    ++n;
    ofxRow row;
    const auto amount = parseOFXAmountCents(v.childText(trn, "TRNAMT"), err);
    if (!amount) {
      st.RowErrors.push_back("transaction " + std::to_string(n) + ": " + err);
      continue;
    }
    const auto date = parseOFXDate(v.childText(trn, "DTPOSTED"), err);
    if (!date) {
      st.RowErrors.push_back("transaction " + std::to_string(n) + ": " + err);
      continue;
    }
    row.AmountCents = *amount;
    row.Date = *date;
    row.Payee = v.childText(trn, "NAME");
    if (row.Payee.empty()) row.Payee = v.childText(v.find(trn, "PAYEE"), "NAME");
    std::string memo = v.childText(trn, "MEMO");
    if (!memo.empty()) row.Memo = std::move(memo);
    row.FITID = v.childText(trn, "FITID");
    st.Rows.push_back(std::move(row));
  }
}

// The statement's ledger balance. A transaction list whose closing tag is
// left out (as some banks send it) holds the elements after it.
void ledgerBalance(const ofxView& v, uint32_t stmt, std::optional<uint32_t> list, ofxAccountStatement& st) {
  auto bal = v.find(stmt, "LEDGERBAL");
  if (!bal && list && !v.closed(*list)) bal = v.find(list, "LEDGERBAL");
  if (!bal) return;
  std::string err;
  const auto cents = parseOFXAmountCents(v.childText(bal, "BALAMT"), err);
  if (!cents) return;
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
void extractStatements(const ofxView& v, uint32_t ofx, bool card, const std::string& institution,
                       const std::string& institutionID, std::vector<ofxAccountStatement>& out,
                       std::vector<uint32_t>& elements) {
  const auto set = v.find(ofx, card ? "CREDITCARDMSGSRSV1" : "BANKMSGSRSV1");
  if (!set) return;
  for (uint32_t trnrs : v.findAll(*set, card ? "CCSTMTTRNRS" : "STMTTRNRS")) {
    const auto stmt = v.find(trnrs, card ? "CCSTMTRS" : "STMTRS");
    if (!stmt) continue;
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
    ledgerBalance(v, *stmt, list, st);
    if (list) {
      std::string err;
      st.ListEnd = parseOFXDate(v.childText(*list, "DTEND"), err);
    }
    st.Last4 = last4(acct);
    extractTransactions(v, list, st);
    if (!v.closed(*stmt)) noteCutOff(st);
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
  extractStatements(v, *ofx, false, institution, institutionID, out, elements);
  extractStatements(v, *ofx, true, institution, institutionID, out, elements);
  if (out.empty()) throw platform::Error::Plain("no accounts found in OFX file");
  // A file that ends before </OFX> may have lost what came after its last
  // statement (elements are numbered in file order).
  if (!v.closed(*ofx)) noteCutOff(out[std::max_element(elements.begin(), elements.end()) - elements.begin()]);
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
