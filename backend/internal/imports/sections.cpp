// Statement sections and the accounts they go into: the section driver of
// every upload, the open-import guard, discarding open imports and moving a
// batch to another account.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "internal/accounts/service.hpp"
#include "internal/imports/running_balance.hpp"
#include "internal/imports/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::imports {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

int64_t negated(int64_t v) {
  return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v;
}

std::string dateText(const std::optional<Timestamp>& t) { return t ? t->UTCDate().String() : std::string(); }

// Who holds an account in an upload besides its sections: a waiting batch of the same file.
constexpr std::string_view kAnotherPart = "another part of this file";

// What the first pass decided for one section.
struct placement {
  size_t section = 0;  // its position among the upload's sections
  resolvedSection resolved;
  std::optional<accounts::Account> account;
  bool created = false;
  bool defaulted = false;
  // Set when the member asked for a new account: its name and type.
  std::optional<std::pair<std::string, std::string>> create;
  // Record the section's signature on the account once every section has passed.
  bool recordSignature = false;
  // The member answered which of the accounts that carry the section's
  // reference it is for: the reference stays on that account alone.
  bool settle = false;
};

// What a section whose balance goes against its amounts is read as, on an
// account of the type.
std::string_view owedNote(std::string_view accountType) {
  return accountType == "credit_card"
             ? "the balance column goes up as money is spent: it is read as the amount the card owes"
             : "the balance column goes against the amounts: they are read the other way, as the balance goes";
}

void fillFigures(AccountImportResult& r, const statementSection& s) {
  r.StatementStartDate = dateText(s.PeriodStart);
  r.StatementDate = dateText(s.PeriodEnd);
  if (s.HasBalances && s.HasOpeningBalance) r.StatementStartingBalanceCents = s.OpeningBalanceCents;
  if (s.HasBalances) r.StatementEndingBalanceCents = s.ClosingBalanceCents;
}

}  // namespace

// ---- answers ----

bool sectionAnswers::validate() const {
  for (size_t i = 0; i < Assignments.size(); ++i) {
    for (size_t j = i + 1; j < Assignments.size(); ++j) {
      if (Assignments[i].AccountID == Assignments[j].AccountID) return false;
    }
  }
  return true;
}
bool sectionAnswers::skips(std::string_view reference) const { return contains(Skip, reference); }
bool sectionAnswers::inverts(std::string_view reference) const { return contains(Invert, reference); }
const sectionAssignment* sectionAnswers::assignmentFor(std::string_view reference) const {
  for (const auto& a : Assignments) {
    if (a.Reference == reference) return &a;
  }
  return nullptr;
}
const newAccount* sectionAnswers::creates(std::string_view reference) const {
  for (const auto& n : CreateAccounts) {
    if (n.Reference == reference) return &n;
  }
  return nullptr;
}

// ---- pure parts ----

std::string sectionSignature(const statementSection& s) {
  if (s.Reference.empty()) return {};
  return s.SourceType == kSourcePDF ? "pdf:" + s.Reference : s.Reference;
}

std::string signatureLabel(std::string_view sourceType, std::string_view reference, std::string_view institution) {
  // A bank export's reference is its signature, named as its first import names it.
  if (sourceType == kSourceOFX) return accounts::signatureLabel(sourceType, reference, institution);
  std::string label;
  if (sourceType == kSourceCSV) {
    label = "CSV with account reference " + std::string(reference);
  } else if (sourceType == kSourcePDF) {
    label = "Statement PDF with account ..." + std::string(reference);
  } else {
    label = "Bank export " + std::string(reference);
  }
  if (!institution.empty()) label += " at " + std::string(institution);
  return label;
}

std::string displayReference(const statementSection& s) { return s.Last4.empty() ? s.Reference : "..." + s.Last4; }

statementSection invertSection(statementSection s) {
  s.OpeningBalanceCents = negated(s.OpeningBalanceCents);
  s.ClosingBalanceCents = negated(s.ClosingBalanceCents);
  for (auto& r : s.Rows) r.AmountCents = negated(r.AmountCents);
  return s;
}

statementSection signedFor(statementSection s, std::string_view accountType, const sectionAnswers& answers) {
  // A card's PDF statement prints charges as positive amounts.
  if (s.SourceType == kSourcePDF && accountType == "credit_card") s = invertSection(std::move(s));
  // A balance that goes against the amounts is what a card owes; another
  // account's file writes its amounts the other way.
  if (s.BalanceOwed && accountType != "credit_card") s = invertSection(std::move(s));
  if (answers.inverts(s.Reference) && !s.Reversed) s = invertSection(std::move(s));
  return s;
}

lazyList<SectionRow> sectionRows(std::vector<stagingRow> rows) {
  auto held = std::make_shared<const std::vector<stagingRow>>(std::move(rows));
  return {held->size(), [held](size_t i) {
            const stagingRow& r = (*held)[i];
            return SectionRow{r.Date.UTCDate(), r.Payee, r.AmountCents};
          }};
}

std::vector<statementSection> sectionsFromOFX(std::vector<ofxAccountStatement> statements) {
  std::vector<statementSection> out;
  out.reserve(statements.size());
  for (auto& st : statements) {
    statementSection s;
    s.Reference = st.ExternalRef;
    s.SourceType = std::string(kSourceOFX);
    s.AccountType = st.AccountType;
    s.Institution = st.InstitutionID;
    s.Last4 = st.Last4;
    // A statement without a readable ledger balance has no balances. One
    // with a ledger balance closes on the day the balance is given for, else
    // at the end of its transaction list, else on its latest row's day.
    s.HasBalances = st.HasLedgerBalance;
    s.ClosingBalanceCents = st.LedgerBalanceCents;
    s.ListEnd = st.ListEnd;
    s.RowErrors = std::move(st.RowErrors);
    s.Notes = std::move(st.Notes);
    s.Rows.reserve(st.Rows.size());
    for (auto& r : st.Rows) {
      s.Rows.push_back(stagingRow{r.Date, r.AmountCents, std::move(r.Payee), std::move(r.Memo), std::move(r.FITID)});
    }
    std::vector<ofxRow>().swap(st.Rows);  // each row once in memory
    if (st.HasLedgerBalance) {
      s.PeriodEnd = st.LedgerDate;
      s.PeriodEnd = endOf(s);
      // A balance given for a day after the list ends counts the bank's
      // lines of the days between, which the file does not hold: it opens and
      // reconciles nothing, as a statement missing rows.
      if (st.LedgerDate && st.ListEnd && st.ListEnd->UTCDate() < st.LedgerDate->UTCDate()) {
        s.RowErrors.push_back("the balance is given for " + st.LedgerDate->UTCDate().String() +
                              ", after the list of lines ends on " + st.ListEnd->UTCDate().String() +
                              ": it may count lines of the days between that the file does not hold");
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// What a spreadsheet's row says beside its amount.
struct rowFigures {
  std::optional<int64_t> balance;
  int line = 0;
  bool sided = true;
  bool marked = false;         // a mark gave the amount's side
  bool balanceMarked = false;  // a mark gave the balance's side
};

// Cents as a bank file writes them ("-1245.10").
std::string centsText(__int128 cents) {
  const bool minus = cents < 0;
  const unsigned __int128 v = minus ? -static_cast<unsigned __int128>(cents) : static_cast<unsigned __int128>(cents);
  std::string whole;
  for (unsigned __int128 w = v / 100; whole.empty() || w > 0; w /= 10) whole.insert(whole.begin(), char('0' + w % 10));
  const auto frac = static_cast<int>(v % 100);
  return (minus ? "-" : "") + whole + "." + char('0' + frac / 10) + char('0' + frac % 10);
}

// A spreadsheet's statement figures from its balance column: it closes on
// its latest row's day at the balance after that row (or, where rows
// without a balance share that day after it, at the last balance of a day
// before theirs), and opens the day of its earliest row at the balance it
// prints it opens at, else at the first balance less the amounts up to it.
// Between two balances the rows' amounts must make up the step: a row after
// which no order of the day's rows makes them do is named (a line the file
// lacks before it, or its amount read wrong), and the statement then counts
// as one with rows missing. An amount whose side the file does not tell
// takes the side under which the step is made up; one before the first
// balance, whose side no step tells, is named and left out. The rows are
// staged in the order the balances tell.
void balancesFromRows(statementSection& s, const std::vector<rowFigures>& f, std::optional<int64_t> opening) {
  auto& rows = s.Rows;
  if (rows.empty()) return;
  std::vector<balanceRow> seen(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) seen[i] = {rows[i].Date.micros, rows[i].AmountCents, f[i].balance, f[i].sided, f[i].balanceMarked};
  const balanceReading got = readBalances(seen, opening);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].AmountCents = got.amounts[i];
  for (const auto& fault : got.faults) {
    const int64_t amount = rows[fault.row].AmountCents;
    std::string what = "row " + std::to_string(f[fault.row].line) + ": the balance goes from " +
                       centsText(fault.from) + " to " + centsText(fault.to) + ", but the amounts come to " +
                       centsText(fault.amounts);
    what += fault.fit == stepFit::kOtherWay
                ? ": the row's amount of " + centsText(amount) + " goes the other way"
                : ": " + centsText(fault.to - fault.from - fault.amounts) +
                      " the file does not hold, a line missing before it";
    s.RowErrors.push_back(what + ", or the amount read wrong");
  }
  std::vector<char> dropped(rows.size());
  bool droppedAny = false;
  // Row k is left out, with the words that say why.
  const auto leaveOut = [&](size_t k, std::string why) {
    s.RowErrors.push_back("row " + std::to_string(f[k].line) + ": " + std::move(why));
    dropped[k] = 1;
    droppedAny = true;
  };
  // The words for a row whose side cannot be told, and why not.
  const auto untoldSide = [&](size_t k, std::string_view why) {
    const int64_t a = rows[k].AmountCents;
    leaveOut(k, "whether " + centsText(a < 0 ? -static_cast<__int128>(a) : a) +
                    " is money in or out cannot be told: " + std::string(why) + "; name the column that says Dr or Cr");
  };
  // A row whose own mark the balance goes against: the file says both, and
  // it is not staged on either.
  for (const auto& fault : got.faults) {
    if (fault.fit == stepFit::kOtherWay && f[fault.row].marked) {
      leaveOut(fault.row, "its mark and the balances disagree on which way it goes: left out");
    }
  }
  // Rows whose sides the balances make up either way are not staged on a guess.
  for (const size_t k : got.unsure) untoldSide(k, "the balances fit it either way");
  // The file tells no side of any row, or its balances turn some: the
  // rows before the first balance cannot be told.
  if (!got.turned.empty() || std::none_of(f.begin(), f.end(), [](const rowFigures& r) { return r.sided; })) {
    if (const size_t turned = got.turned.size(); turned > 0) {
      s.Notes.push_back(std::to_string(turned) + (turned == 1 ? " amount" : " amounts") +
                        " without a side read the way the balance after it goes");
    }
    // The file writes no sides: those before its first balance cannot be
    // told, and are left out rather than staged on a guess.
    for (const size_t k : got.untold) untoldSide(k, "the file writes no side, and no balance stands before it");
  }
  s.BalanceOwed = got.owed;
  if (got.closes && !got.closings.empty()) {
    s.Notes.push_back("the balances fit the day's rows in more than one order, closing at " +
                      centsText(got.closings[0]) + " or at " + centsText(got.closings[1]) +
                      ": the statement's opening and closing are not taken from them");
  } else if (got.closes) {
    s.HasBalances = true;
    s.ClosingBalanceCents = got.closing;
    s.PeriodEnd = rows[*got.closes].Date;
    if (got.opening && !droppedAny) {
      s.HasOpeningBalance = true;
      s.OpeningBalanceCents = *got.opening;
      s.PeriodStart = rows[got.order.front()].Date;
    }
  }
  std::vector<stagingRow> ordered;
  ordered.reserve(rows.size());
  for (const size_t k : got.order) {
    if (!dropped[k]) ordered.push_back(std::move(rows[k]));
  }
  rows = std::move(ordered);
}

}  // namespace

std::vector<statementSection> sectionsFromCSV(std::vector<parsedRow> rows, std::string_view institution,
                                              const std::function<bool(std::string_view)>& reversed,
                                              const std::vector<printedOpening>& openings) {
  std::vector<std::string> refs;
  std::unordered_set<std::string_view> seen;
  bool balances = false;
  for (const auto& r : rows) {
    if (!r.AccountRef.empty() && seen.insert(r.AccountRef).second) refs.push_back(r.AccountRef);
    balances = balances || r.BalanceCents.has_value();
  }
  std::vector<statementSection> out;
  std::unordered_map<std::string, size_t> at;
  if (refs.size() < 2) {
    statementSection s;
    if (!refs.empty()) s.Reference = refs[0];
    s.Institution = std::string(institution);
    s.Rows.reserve(rows.size());
    out.push_back(std::move(s));
  } else {
    for (const auto& ref : refs) {
      at.emplace(ref, out.size());
      statementSection s;
      s.Reference = ref;
      s.Institution = std::string(institution);
      out.push_back(std::move(s));
    }
  }
  std::vector<std::vector<rowFigures>> balanceOf(balances ? out.size() : 0);
  std::vector<char> reverse(out.size());
  for (size_t k = 0; k < out.size(); ++k) {
    reverse[k] = reversed && reversed(out[k].Reference);
    out[k].Reversed = reverse[k];
  }
  for (auto& r : rows) {
    const size_t k = at.empty() || r.AccountRef.empty() ? 0 : at.at(r.AccountRef);
    // Reversed, the section turns what the file left unmarked.
    if (reverse[k]) {
      if (!r.Marked) r.AmountCents = negated(r.AmountCents);
      if (r.BalanceCents && !r.BalanceMarked) r.BalanceCents = negated(*r.BalanceCents);
    }
    if (balances) balanceOf[k].push_back(rowFigures{r.BalanceCents, r.Line, r.Sided, r.Marked, r.BalanceMarked});
    out[k].Rows.push_back(stagingRow{r.Date, r.AmountCents, std::move(r.Payee), std::move(r.Memo), ""});
  }
  // A section's printed opening: the one line that gives it, dated no
  // later than its first row.
  std::vector<std::optional<int64_t>> openingOf(out.size());
  std::vector<int> printed(out.size());
  for (const auto& o : openings) {
    const auto it = o.AccountRef.empty() ? at.end() : at.find(o.AccountRef);
    if (!at.empty() && !o.AccountRef.empty() && it == at.end()) continue;
    const size_t k = it == at.end() ? 0 : it->second;
    if (++printed[k] > 1) continue;
    const bool before = std::all_of(out[k].Rows.begin(), out[k].Rows.end(),
                                    [&](const stagingRow& r) { return o.Date <= r.Date; });
    if (before) openingOf[k] = reverse[k] && !o.Marked ? negated(o.BalanceCents) : o.BalanceCents;
  }
  for (size_t k = 0; k < balanceOf.size(); ++k) {
    balancesFromRows(out[k], balanceOf[k], printed[k] == 1 ? openingOf[k] : std::nullopt);
  }
  return out;
}

// ---- resolution ----

resolvedSection Service::resolveSection(const platform::Context& ctx, Uuid book, const statementSection& section) {
  resolvedSection r{std::string(kUnrecognised), std::nullopt, {}};
  if (section.Reference.empty()) return r;
  std::string matched = sectionSignature(section);
  auto found = accounts_.FindAllBySignature(ctx, book, section.SourceType, section.Institution, matched);
  for (const auto& alias : section.AlsoKnownAs) {
    if (!found.empty()) break;
    found = accounts_.FindAllBySignature(ctx, book, section.SourceType, section.Institution, alias);
    matched = alias;
  }
  if (found.size() == 1) {
    accounts_.UpgradeSignatureInstitution(ctx, book, found[0].ID, section.SourceType, matched, section.Institution);
    if (section.ProfileID) {
      accounts_.UpgradeSignatureFormat(ctx, book, found[0].ID, section.SourceType, matched, *section.ProfileID);
    }
    r.Resolution = std::string(kMatched);
    r.Account = found[0];
  } else if (found.size() > 1) {
    r.Resolution = std::string(kAmbiguous);
    r.Candidates = std::move(found);
  }
  return r;
}

std::optional<accounts::Account> Service::findAccount(const platform::Context& ctx, Uuid book, Uuid account) {
  try {
    return accounts_.Get(ctx, book, account);
  } catch (const platform::Error& e) {
    if (e.Is(accounts::ErrNotFound)) return std::nullopt;
    throw;
  }
}

void Service::refuseIfImportOpen(const platform::Context& ctx, Uuid book, Uuid user) {
  const auto open = repo_->ListOpenImports(ctx, book, user);
  if (open.empty()) return;
  throw ImportAlreadyOpenError{open[0].ID, open[0].Filename, static_cast<int64_t>(open.size())}.Err();
}

// ---- the driver ----

std::vector<AccountImportResult> Service::stageSections(const platform::Context& ctx, Uuid book, Uuid user,
                                                        std::string_view sourceType, const std::string& filename,
                                                        std::vector<statementSection> sections,
                                                        const sectionAnswers& answers,
                                                        const unmatchedAccountCreator* creator) {
  if (!answers.validate()) throw platform::Error(ErrSectionAccountConflict);
  if (answers.empty()) refuseIfImportOpen(ctx, book, user);

  const auto remaining = std::count_if(sections.begin(), sections.end(),
                                       [&](const statementSection& s) { return !answers.skips(s.Reference); });
  std::unordered_map<Uuid, std::string> takenBy;
  if (!answers.empty()) {
    for (const auto& b : repo_->ListOpenImports(ctx, book, user)) {
      if (b.Filename == filename) takenBy.emplace(b.AccountID, kAnotherPart);
    }
  }
  // `again`: the section is one the account already holds a waiting batch
  // of, when it is this file's: the file sent again, not another part of it.
  auto take = [&](const accounts::Account& account, const statementSection& s, bool again) {
    auto [it, fresh] = takenBy.emplace(account.ID, displayReference(s));
    if (!fresh && again && it->second == kAnotherPart) refuseIfImportOpen(ctx, book, user);
    if (!fresh) {
      throw platform::Error(ErrSectionAccountConflict, std::string(ErrSectionAccountConflict.message) + ": " +
                                                           it->second + " and " + displayReference(s) +
                                                           " both resolve to " + account.Name);
    }
  };

  // First pass: decide every section's account without writing anything, so
  // a refused answer (a conflict, a nameless new account) leaves no trace.
  std::vector<placement> plan;
  for (size_t i = 0; i < sections.size(); ++i) {
    const statementSection& section = sections[i];
    if (answers.skips(section.Reference)) continue;
    placement p{i, resolveSection(ctx, book, section), std::nullopt, false, false, std::nullopt, false};
    const std::string& ref = section.Reference;
    if (const auto* a = answers.assignmentFor(ref)) {
      p.account = findAccount(ctx, book, a->AccountID);  // an account the book lacks is ignored
      p.recordSignature = p.account && p.resolved.Resolution == kUnrecognised && !ref.empty();
      p.settle = p.account && p.resolved.Resolution == kAmbiguous;
    } else if (p.resolved.Resolution == kMatched) {
      p.account = p.resolved.Account;
    } else if (const auto* n = answers.creates(ref); n && creator && p.resolved.Resolution != kAmbiguous) {
      auto [suggestedName, suggestedType] = creator->Describe(section);
      std::string name(trimSpace(n->Name));
      if (name.empty()) name = suggestedName;
      const std::string type = n->Type.empty() ? suggestedType : n->Type;
      if (name.empty()) {
        throw platform::Error(ErrInvalidMapping,
                              std::string(ErrInvalidMapping.message) + ": a new account needs a name");
      }
      p.create = std::make_pair(name, type);
    }
    const bool unplaced = !p.account && !p.create;
    const bool defaultFits =
        p.resolved.Resolution == kUnrecognised ||
        (p.resolved.Resolution == kAmbiguous && answers.DefaultAccountID &&
         std::any_of(p.resolved.Candidates.begin(), p.resolved.Candidates.end(),
                     [&](const accounts::Account& c) { return c.ID == *answers.DefaultAccountID; }));
    if (unplaced && answers.DefaultAccountID && remaining == 1 && defaultFits) {
      p.account = findAccount(ctx, book, *answers.DefaultAccountID);
      if (!p.account) throw platform::Error(ErrAccountNotFound);
      p.defaulted = true;
      p.recordSignature = p.resolved.Resolution == kUnrecognised && !ref.empty();
    }
    if (p.account) {
      // The section's own account (its reference is on it), or the only
      // section of the file.
      const bool own = p.resolved.Account && p.resolved.Account->ID == p.account->ID;
      take(*p.account, section, own || sections.size() == 1);
    }
    plan.push_back(std::move(p));
  }

  // From here on the upload writes. When a write fails, what it wrote before
  // goes again: the batches it staged and the accounts it made.
  std::vector<Uuid> made, staged;
  auto write = [&]() -> std::vector<AccountImportResult> {
    // The writes of the first pass, in section order: new accounts and the
    // signatures of assigned or defaulted sections.
    for (auto& p : plan) {
      const statementSection& section = sections[p.section];
      if (p.create) {
        // The new account opens with the signs its rows will be staged with.
        auto [account, created] = creator->Create(ctx, signedFor(section, p.create->second, answers),
                                                  p.create->first, p.create->second);
        if (created) made.push_back(account.ID);
        take(account, section, false);
        p.account = std::move(account);
        p.created = created;
      }
      if (p.recordSignature) {
        accounts_.RecordSignature(
            ctx, book, p.account->ID, section.SourceType, section.Institution, sectionSignature(section),
            signatureLabel(section.SourceType, section.Reference, section.Institution), section.ProfileID);
      }
      if (p.settle) {
        // The reference, or the name it was found under, leaves the other
        // accounts; the chosen one keeps it, or gains it when it was none
        // of them.
        std::vector<Uuid> others;
        bool chosenHolds = false;
        for (const auto& c : p.resolved.Candidates) {
          others.push_back(c.ID);
          chosenHolds = chosenHolds || c.ID == p.account->ID;
        }
        std::vector<std::string> names{sectionSignature(section)};
        names.insert(names.end(), section.AlsoKnownAs.begin(), section.AlsoKnownAs.end());
        for (size_t k = 0; k < names.size(); ++k) {
          keepSignatureOn(ctx, book, p.account->ID, others, section.SourceType, section.Institution, names[k],
                          signatureLabel(section.SourceType, section.Reference, section.Institution),
                          section.ProfileID, k == 0 && !chosenHolds);
        }
      }
    }

    // Second pass: stage the placed sections. Each section's rows move into
    // its answer, so the file's rows are held once.
    std::vector<AccountImportResult> out;
    out.reserve(plan.size());
    for (auto& p : plan) {
      statementSection& s = sections[p.section];
      AccountImportResult r;
      r.Institution = s.Institution;
      r.Reference = s.Reference;
      r.RowErrors = std::move(s.RowErrors);
      r.Notes = std::move(s.Notes);
      r.ExcludedCount = s.ExcludedCount;
      r.ParseError = s.ParseError;
      r.RowCount = static_cast<int64_t>(s.Rows.size());
      if (!p.account) {
        r.Resolution = p.resolved.Resolution;
        r.Candidates = p.resolved.Candidates;
        if (creator && p.resolved.Resolution == kUnrecognised) {
          std::tie(r.SuggestedName, r.SuggestedType) = creator->Describe(s);
        }
        if (s.BalanceOwed) r.Notes.push_back(std::string(owedNote("credit_card")));
        fillFigures(r, s);
        r.Rows = sectionRows(std::move(s.Rows));
        out.push_back(std::move(r));
        continue;
      }
      r.Inverted = answers.inverts(s.Reference);
      if (s.BalanceOwed) r.Notes.push_back(std::string(owedNote(p.account->Type)));
      s = signedFor(std::move(s), p.account->Type, answers);
      if (creator) std::tie(r.SuggestedName, r.SuggestedType) = creator->Describe(s);
      r.Account = p.account;
      r.Created = p.created;
      r.Resolution = std::string(kMatched);
      r.Defaulted = p.defaulted;
      // Rows that could not be read are activity all the same.
      r.NoActivity = s.Rows.empty() && s.ParseError.empty() && r.RowErrors.empty();
      fillFigures(r, s);
      stagedRows rows = stageRows(ctx, book, p.account->ID, user, sourceType, filename, std::move(s.Rows),
                                  s.HashExternalID, !r.RowErrors.empty() || !s.ParseError.empty());
      staged.push_back(rows.Batch.ID);
      r.BalanceCheck = checkStaged(ctx, book, p.account->ID, s, rows);
      r.Batch = std::move(rows.Batch);
      r.Staged = std::move(rows.Staged);
      out.push_back(std::move(r));
    }
    return out;
  };
  try {
    return write();
  } catch (...) {
    const auto none = platform::Context::Background();
    for (const Uuid& batch : staged) {
      try {
        repo_->Cancel(none, book, batch);
      } catch (const std::exception& e) {
        platform::DefaultLogger().Warn(
            "could not cancel a batch of a failed import",
            {platform::StrAttr("batch_id", batch.String()), platform::StrAttr("error", platform::SafeErr(e))});
      }
    }
    for (const Uuid& account : made) discardImportAccount(accounts_, book, account);
    throw;
  }
}

accounts::Account createImportAccount(accounts::Service& accounts, const platform::Context& ctx, Uuid book,
                                      const accounts::CreateParams& p,
                                      const std::function<void(accounts::Account&)>& finish) {
  accounts::Account account = accounts.Create(ctx, book, p);
  try {
    finish(account);
  } catch (...) {
    discardImportAccount(accounts, book, account.ID);
    throw;
  }
  return account;
}

void discardImportAccount(accounts::Service& accounts, Uuid book, Uuid account) noexcept {
  const auto none = platform::Context::Background();
  try {
    accounts.Delete(none, book, account, accounts.Get(none, book, account).Version);
  } catch (const std::exception& e) {
    platform::DefaultLogger().Warn(
        "could not remove an account a failed import made",
        {platform::StrAttr("account_id", account.String()), platform::StrAttr("error", platform::SafeErr(e))});
  }
}

void Service::keepSignatureOn(const platform::Context& ctx, Uuid book, Uuid account, const std::vector<Uuid>& others,
                              std::string_view sourceType, std::string_view institution, const std::string& signature,
                              std::string_view label, std::optional<Uuid> profile, bool record) {
  if (record) accounts_.RecordSignature(ctx, book, account, sourceType, institution, signature, label, profile);
  for (const Uuid& other : others) {
    if (other == account) continue;
    for (const auto& old : accounts_.ListSignatures(ctx, book, other)) {
      if (old.SourceType != sourceType || old.Text != signature) continue;
      try {
        accounts_.DeleteSignature(ctx, book, other, old.ID);
      } catch (const platform::Error& e) {
        if (!e.Is(accounts::ErrSignatureNotFound)) throw;  // removed meanwhile
      }
    }
  }
}

// ---- open imports ----

int64_t Service::CancelOpenImports(const platform::Context& ctx, Uuid book, Uuid user) {
  const auto open = repo_->ListOpenImports(ctx, book, user);
  for (const auto& b : open) repo_->Cancel(ctx, book, b.ID);
  return static_cast<int64_t>(open.size());
}

CreateResult Service::ReassignImport(const platform::Context& ctx, Uuid book, Uuid user, Uuid batchID, Uuid target,
                                     const std::string& reference, const std::string& institution) {
  CreateResult current = repo_->GetBatch(ctx, book, batchID);
  const Batch& batch = current.Batch;
  if (batch.Status != kStatusPending) throw platform::Error(ErrBatchNotPending);
  if (target == batch.AccountID) return current;
  const auto account = findAccount(ctx, book, target);
  if (!account) throw platform::Error(ErrAccountNotFound);
  for (const auto& b : repo_->ListOpenImports(ctx, book, user)) {
    if (b.ID != batch.ID && b.Filename == batch.Filename && b.AccountID == target) {
      throw platform::Error(ErrSectionAccountConflict, std::string(ErrSectionAccountConflict.message) + ": " +
                                                           account->Name + " already has another part of " +
                                                           batch.Filename + " waiting");
    }
  }
  const auto from = findAccount(ctx, book, batch.AccountID);
  const bool turn =
      batch.SourceType == kBatchPDF && from && ((from->Type == "credit_card") != (account->Type == "credit_card"));
  const bool keepIDs = batch.SourceType == kBatchQFX || batch.SourceType == kSourceOFX;

  // Bank ids stay; ids computed for the old account are computed afresh.
  StageParams p{book, target, user, batch.SourceType, batch.Filename, {}, {}, !keepIDs, batch.RowsMissing};
  p.Rows.reserve(current.Staged.size());
  for (auto& s : current.Staged) {
    stagingRow row;
    row.Date = Timestamp::FromUTCDate(s.Date);
    row.AmountCents = turn ? negated(s.AmountCents) : s.AmountCents;
    row.Payee = std::move(s.Payee);
    row.Memo = std::move(s.Memo);
    if (keepIDs) row.ExternalID = std::move(s.ExternalID);
    p.Rows.push_back(std::move(row));
  }
  p.Envelopes = suggestEnvelopes(ctx, book, p.Rows);
  // The old batch is cancelled and the new one staged in one database
  // transaction, so a failure keeps the old batch as it was.
  StagedBatch staged = repo_->ReassignBatch(ctx, batch.ID, p);
  stagedRows moved = answerOf(std::move(p), std::move(staged), true);

  // The file's reference now names the target: the next statement of it
  // goes there, and no longer to the account it was placed in (where a
  // default account may have recorded it), which would make it go to the
  // wrong account or ask which of the two. A bank export's signature reads
  // as the first import of the file wrote it.
  if (!reference.empty()) {
    const std::string sourceType = batch.SourceType == kBatchQFX ? std::string(kSourceOFX) : batch.SourceType;
    statementSection s;
    s.Reference = reference;
    s.SourceType = sourceType;
    const std::string signature = sectionSignature(s);
    const std::string label = signatureLabel(sourceType, reference, institution);
    std::vector<Uuid> others;
    if (from) others.push_back(from->ID);
    keepSignatureOn(ctx, book, target, others, sourceType, institution, signature, label, std::nullopt, true);
  }
  return CreateResult{std::move(moved.Batch), moved.Staged.All()};
}

}  // namespace zorv::imports
