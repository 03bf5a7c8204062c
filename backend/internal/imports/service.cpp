/*
 * Turns uploaded CSV and OFX/QFX statements into accounts and staged batches, and passes review,
 * commit and profile requests on to the repository. An upload is parsed, cut into sections and
 * handed to stageSections with callbacks that name and make accounts for sections without one.
 * Staging runs through stageRows, which suggests an envelope per row, has the repository store the
 * batch, and wraps the outcome in a list that builds its rows on demand. Parser errors are
 * translated into the package's own errors, except those that contextEnded recognises, which pass
 * through unchanged.
 */
#include "internal/imports/service.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/imports/csv.hpp"
#include "internal/imports/pdf/sections.hpp"
#include "internal/storage/run.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::imports {

// ---- the package's errors ----

std::string ImportAlreadyOpenError::Message() const {
  // A count of 0 or 1 takes the singular wording, which names the file without a number.
  if (Count < 2) {
    return "you have an import of " + Filename + " still waiting. Finish or discard it before starting another.";
  }
  return "you have " + std::to_string(Count) + " accounts from " + Filename +
         " still waiting. Finish or discard them before starting another import.";
}

// The whole error object travels as the payload, so a caller can read the filename and count
// without taking the message apart.
platform::Error ImportAlreadyOpenError::Err() const {
  return platform::Error(ErrImportAlreadyOpen, Message()).WithPayload(*this);
}

// Only the repository is owned. The services are kept as references and a plain pointer, so they
// have to outlive this object; a null `rules` is tested before use.
Service::Service(std::unique_ptr<Repository> repo, accounts::Service& accounts, envelopes::Service& envelopes,
                 transactions::Service& transactions, assignmentrules::Service* rules)
    : repo_(std::move(repo)), accounts_(accounts), envelopes_(envelopes), transactions_(transactions), rules_(rules) {}

// ---- staging ----

std::vector<std::optional<Uuid>> Service::suggestEnvelopes(const platform::Context& ctx, Uuid book,
                                                           const std::vector<stagingRow>& rows) {
  // One slot per row, empty until something fits, so out[i] belongs to rows[i]. An empty upload
  // returns before any lookup is made.
  std::vector<std::optional<Uuid>> out(rows.size());
  if (rows.empty()) return out;
  const envelopes::SystemIDs system = envelopes_.SystemEnvelopeIDs(ctx, book);
  // What the payee rules and the payee's history say depends on the payee
  // alone. The distinct payees of a run of rows are asked together; a run
  // ends before its payees pass a bound, so that a file of many distinct
  // payees does not keep them all.
  struct payeeFacts {
    // Left empty when no rule service is set or no rule matches the payee.
    std::optional<Uuid> rule;
    // What the book's earlier use of the payee suggests; consulted after the rule.
    std::optional<Uuid> history;
  };
  constexpr size_t kPayeesKept = 4096;
  // The keys point into `rows`, which must stay unchanged while the map is in use. Filling in
  // answers through facts[asked[k]] finds a key that is already there, so no view of `asked`,
  // which is cleared for each run, ends up in the map.
  std::unordered_map<std::string_view, payeeFacts> facts;  // views of the rows' payees
  std::vector<std::string> asked;
  // Loads the facts for a run of rows starting at `from` and returns the first index the run does
  // not cover. Facts of the run before are dropped, so rows have to be worked through in order.
  auto askFrom = [&](size_t from) {
    facts.clear();
    asked.clear();
    size_t to = from;
    for (; to < rows.size(); ++to) {
      const std::string& payee = rows[to].Payee;
      // Tested before the bound, so blank and repeated payees go on extending a run whose map is
      // full. If row 5000 brings the 4097th distinct payee, the run covers the rows up to 4999 and
      // the next one starts at 5000.
      if (payee.empty() || facts.contains(payee)) continue;
      if (facts.size() == kPayeesKept) break;
      facts.emplace(payee, payeeFacts{});
      asked.push_back(payee);
    }
    // Nothing was asked because the rest of the rows have no payee; `to` is then the end of the
    // rows.
    if (asked.empty()) return to;
    if (rules_) {
      const auto found = storage::Run("match assignment rule", [&] { return rules_->MatchEach(ctx, book, asked); });
      // Answers are paired with payees by position, so MatchEach has to return one entry per asked
      // payee in the same order. The history lookup below relies on the same.
      for (size_t k = 0; k < asked.size(); ++k) facts[asked[k]].rule = found[k];
    }
    const auto found =
        storage::Run("suggest envelope", [&] { return repo_->SuggestEnvelopesForPayees(ctx, book, asked); });
    for (size_t k = 0; k < asked.size(); ++k) facts[asked[k]].history = found[k];
    return to;
  };
  // A deposit goes to Income and nothing else; a withdrawal anywhere but Income.
  auto fits = [&](int64_t amount, const std::optional<Uuid>& envelope) {
    // A missing suggestion does not fit, which lets the caller fall through to the next source. A
    // zero amount accepts whichever envelope was suggested.
    if (!envelope) return false;
    if (amount > 0) return *envelope == system.Income;
    if (amount < 0) return *envelope != system.Income;
    return true;
  };
  for (size_t i = 0, asked_to = 0; i < rows.size(); ++i) {
    // Both indexes start at 0, so the first row triggers the first load. A run covers at least the
    // row it starts from, so the loop advances and facts.at finds the payee of each row in the
    // run.
    if (i == asked_to) asked_to = askFrom(i);
    const stagingRow& row = rows[i];
    if (!row.Payee.empty()) {
      const payeeFacts& f = facts.at(row.Payee);
      // The rule wins over history, but only when it suits the sign of the amount. A deposit of
      // 2500 cents whose rule names a spending envelope is passed on to history, and then to
      // Income if that does not fit either.
      if (fits(row.AmountCents, f.rule)) {
        out[i] = f.rule;
        continue;
      }
      if (fits(row.AmountCents, f.history)) {
        out[i] = f.history;
        continue;
      }
    }
    // Last resort by sign alone. A zero amount, or a system envelope with a nil id, leaves the row
    // without a suggestion.
    if (row.AmountCents > 0 && !system.Income.IsNil()) out[i] = system.Income;
    if (row.AmountCents < 0 && !system.Expense.IsNil()) out[i] = system.Expense;
  }
  return out;
}

namespace {

// The rows of one staging and what it decided for each, with the summaries
// of the transactions they match: what the staged rows of an answer are
// made from, one at a time.
struct stagedLines {
  StageParams Params;
  // Marks[i] is the decision for Params.Rows[i]; the two are read with the same index.
  std::vector<stagedMark> Marks;
  std::unordered_map<Uuid, TransactionSummary> Summaries;

  // Builds row i afresh on each call and changes nothing here, so a row can be asked for
  // repeatedly and in any order.
  StagedTransaction at(size_t i, bool computedID) const {
    const stagingRow& row = Params.Rows[i];
    const stagedMark& m = Marks[i];
    StagedTransaction s;
    s.ID = m.ID;
    s.Date = row.Date.UTCDate();
    s.AmountCents = row.AmountCents;
    s.Payee = transactions::ShortenedPayee(row.Payee);  // as stored
    s.Memo = row.Memo;
    s.MatchStatus = std::string(matchStatusText(m.Match));
    // With `computedID` the id is worked out through the staging parameters; without it the row
    // shows just the id it came with.
    s.ExternalID = computedID ? Params.ExternalIDOf(row) : row.ExternalID;
    s.MatchedTransactionID = m.MatchedTransaction;
    // A missing entry in Envelopes means no suggestion, so parameters without suggestions can be
    // listed too.
    if (i < Params.Envelopes.size()) s.SuggestedEnvelopeID = Params.Envelopes[i];
    s.Excluded = m.Excluded;
    if (m.MatchedTransaction) {
      // The matched id set above stays on the row even when no summary was found for it.
      if (auto it = Summaries.find(*m.MatchedTransaction); it != Summaries.end()) s.MatchedTransaction = it->second;
    }
    return s;
  }
};

}  // namespace

// Suggests envelopes, stores the batch, then wraps both for the answer. The steps depend on each
// other: suggestions must be in the parameters before StageBatch reads them, and the parameters
// are given away only after it returns.
stagedRows Service::stageRows(const platform::Context& ctx, Uuid book, Uuid account, Uuid user,
                              std::string_view sourceType, const std::string& filename, std::vector<stagingRow> rows,
                              bool hashIDs, bool rowsMissing) {
  StageParams p{book, account, user, std::string(sourceType), filename, std::move(rows), {}, hashIDs, rowsMissing};
  // Reads p.Rows because `rows` has been moved into `p` by now.
  p.Envelopes = suggestEnvelopes(ctx, book, p.Rows);
  StagedBatch staged = repo_->StageBatch(ctx, p);
  return answerOf(std::move(p), std::move(staged), false);
}

// Takes over the parameters and the staging outcome, so the answer needs no further query and no
// second full copy of the rows.
stagedRows Service::answerOf(StageParams p, StagedBatch staged, bool computedIDs) {
  auto lines = std::make_shared<stagedLines>(
      stagedLines{std::move(p), std::move(staged.Marks), std::move(staged.Summaries)});
  // Has to be read before `lines` is moved from on the next line.
  const size_t n = lines->Marks.size();
  std::shared_ptr<const stagedLines> held = std::move(lines);
  // The callable holds a share of the lines, which keeps them alive after this function returns
  // for as long as the list keeps the callable.
  lazyList<StagedTransaction> list(n, [held, computedIDs](size_t i) { return held->at(i, computedIDs); });
  return stagedRows{std::move(staged.Batch), std::move(list)};
}

CreateResult Service::stageBatch(const platform::Context& ctx, Uuid book, Uuid account, Uuid user,
                                 std::string_view sourceType, const std::string& filename,
                                 const std::vector<stagingRow>& rows) {
  stagedRows staged = stageRows(ctx, book, account, user, sourceType, filename, rows, false);
  // All() builds the full set of rows here, so the memory that the on-demand list would save is
  // spent.
  return CreateResult{std::move(staged.Batch), staged.Staged.All()};
}

// Collects the ids of both kinds of match first and fetches their summaries in a single call,
// instead of one query per row.
std::vector<StagedTransaction> Service::enrichStaged(const platform::Context& ctx,
                                                     std::vector<StagedTransaction> rows) {
  std::vector<Uuid> ids;
  std::unordered_set<Uuid> seen;
  for (const auto& r : rows) {
    for (const auto& id : {r.MatchedTransactionID, r.TransferMatchTransactionID}) {
      // insert reports whether the id is new, so a transaction matched by several rows, or as both
      // kinds, is asked for once.
      if (id && seen.insert(*id).second) ids.push_back(*id);
    }
  }
  if (ids.empty()) return rows;
  const auto summaries = repo_->GetTransactionSummaries(ctx, ids);
  for (auto& r : rows) {
    if (r.MatchedTransactionID) {
      // An id without a summary leaves the row as it was, with the id and no details.
      if (auto it = summaries.find(*r.MatchedTransactionID); it != summaries.end()) r.MatchedTransaction = it->second;
    }
    if (r.TransferMatchTransactionID) {
      if (auto it = summaries.find(*r.TransferMatchTransactionID); it != summaries.end()) {
        r.TransferMatchTransaction = it->second;
      }
    }
  }
  return rows;
}

// ---- review ----

CreateResult Service::Get(const platform::Context& ctx, Uuid book, Uuid batch) {
  CreateResult out = repo_->GetBatch(ctx, book, batch);
  out.Staged = enrichStaged(ctx, std::move(out.Staged));
  return out;
}

void Service::SetExcluded(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged, bool excluded) {
  repo_->SetExcluded(ctx, book, batch, staged, excluded);
}

void Service::SetEnvelope(const platform::Context& ctx, Uuid book, Uuid batch, Uuid staged,
                          std::optional<Uuid> envelope) {
  // Without an envelope there is nothing to check, and the empty value goes straight to the
  // repository to clear the choice.
  if (envelope) {
    // Only an envelope of the book: a commit would otherwise allocate money
    // into another book.
    try {
      envelopes_.Get(ctx, book, *envelope);
    } catch (const platform::Error& e) {
      // Just the not-found case becomes the import's own error. Other failures keep their meaning,
      // so a storage problem is not reported as a bad envelope.
      if (e.Is(envelopes::ErrNotFound)) throw platform::Error(ErrInvalidEnvelope);
      throw;
    }
  }
  repo_->SetEnvelope(ctx, book, batch, staged, envelope);
}

void Service::Cancel(const platform::Context& ctx, Uuid book, Uuid batch) { repo_->Cancel(ctx, book, batch); }

std::vector<Batch> Service::OpenImports(const platform::Context& ctx, Uuid book, Uuid user) {
  return repo_->ListOpenImports(ctx, book, user);
}

// ---- commit ----

CommitResult Service::Commit(const platform::Context& ctx, Uuid book, Uuid batch) {
  // Passes on the result part of the committed batch; the reconciler is not called on this path.
  return repo_->Commit(ctx, book, batch).Result;
}

// ---- uploads ----

PreviewResult Service::Preview(const platform::Context& ctx, std::string_view csv) {
  readWork work(ctx);
  csvSample s = sniffCSV(work, csv);
  return PreviewResult{std::move(s.headers), std::move(s.rows), s.firstLineIsData};
}

// Joins institution, type label and last digits, leaving out what is empty. A Last4 of "1234" adds
// " ...1234" at the end.
std::string ofxSuggestedAccountName(const ofxAccountStatement& st) {
  std::string name(ofxAccountTypeLabel(st.AccountType));
  if (!st.Institution.empty()) name = st.Institution + " " + name;
  if (!st.Last4.empty()) name += " ..." + st.Last4;
  return name;
}

// Any account type other than "credit_card" is described as a bank account.
std::string ofxSignatureLabel(const ofxAccountStatement& st) {
  return (st.AccountType == "credit_card" ? "Credit card statement (OFX/QFX) ending in "
                                          : "Bank account statement (OFX/QFX) ending in ") +
         st.Last4;
}

std::vector<AccountImportResult> Service::CreateAccountsFromOFX(const platform::Context& ctx, Uuid book, Uuid user,
                                                                const std::string& filename, std::string_view content,
                                                                const sectionAnswers& answers) {
  std::vector<ofxAccountStatement> statements;
  readWork work(ctx);
  try {
    statements = parseOFXStatements(work, content);
  } catch (const platform::Error& e) {
    // Rethrown as it is, so an ended request is not shown to the member as an unreadable file.
    if (contextEnded(e)) throw;
    throw wrapWith(ErrUnreadableStatement, e.Message());
  }
  // The rows move into the sections: what a new account needs of its
  // statements beside them is kept. The statements of one account (periods
  // of one file) become one section, from which its account opens.
  std::unordered_map<std::string, ofxAccountStatement> byRef;
  for (auto& st : statements) {
    // The first statement of an account supplies its institution and type; later periods of the
    // same account add nothing here.
    if (byRef.contains(st.ExternalRef)) continue;
    // The rows are lifted out so that the copy put into `byRef` carries none, then put back
    // because sectionsFromOFX still needs them.
    std::vector<ofxRow> rows = std::exchange(st.Rows, {});
    byRef.emplace(st.ExternalRef, st);
    st.Rows = std::move(rows);
  }

  unmatchedAccountCreator creator;
  creator.Describe = [&](const statementSection& s) {
    // Relies on a section's Reference being the ExternalRef of its statement; at() throws for one
    // that is not in the file. The callbacks hold `byRef` by reference and are therefore good only
    // during this call.
    const ofxAccountStatement& st = byRef.at(s.Reference);
    return std::make_pair(ofxSuggestedAccountName(st), st.AccountType);
  };
  creator.Create = [&](const platform::Context& c, const statementSection& s, const std::string& name,
                       const std::string& type) {
    auto account = storage::Run("create account for ofx statement",
                               [&] { return createAccountFromStatement(c, book, byRef.at(s.Reference), s, name, type); });
    return std::make_pair(std::move(account), true);
  };
  // A file that comes back to an account stages it once.
  return stageSections(ctx, book, user, kBatchQFX, filename,
                       mergeSameAccountSections(sectionsFromOFX(std::move(statements))), answers, &creator);
}

accounts::Account Service::createAccountFromStatement(const platform::Context& ctx, Uuid book,
                                                      const ofxAccountStatement& st, const statementSection& section,
                                                      const std::string& name, const std::string& type) {
  const std::string& institution = st.Institution;
  accounts::CreateParams p;
  p.Name = name;
  p.Type = type;
  if (!institution.empty()) p.Institution = institution;
  return createImportAccount(accounts_, ctx, book, p, [&](accounts::Account& account) {
    // The account opens at the closing balance of the statement that ends
    // last less its rows up to the balance's day (the rows after it come on
    // top of that balance), when a ledger balance was read and every row was
    // (the row errors say which were not; the member enters the balance by
    // hand). It is dated the day before the first row; a statement without
    // rows opens the account at its balance on the balance's day.
    if (section.HasBalances && section.RowErrors.empty()) {
      // Without a period end there is no day to cut at, and all the rows count towards the
      // balance.
      const std::optional<Date> closes = section.PeriodEnd ? std::optional(section.PeriodEnd->UTCDate()) : std::nullopt;
      // Wider than the 64-bit amounts, so neither the sum nor the subtraction below can overflow
      // before the range check.
      __int128 sum = 0;
      std::optional<Date> firstRow;
      for (const auto& r : section.Rows) {
        const Date day = r.Date.UTCDate();
        // Closing at 100000 cents on the 31st with rows of +20000 on the 10th, -5000 on the 31st
        // and +3000 on the following 1st, the sum is 15000 and the opening 85000, dated the 9th.
        // The last row is left out of the sum because the balance does not contain it yet.
        if (!closes || day <= *closes) sum += r.AmountCents;
        // Looks at all rows, including those after the closing day, so the opening is dated before
        // the earliest of them.
        firstRow = firstRow ? std::min(*firstRow, day) : day;
      }
      // One day is added because setInitialBalanceFromStatement takes one off, which lands the
      // opening on the balance's own day.
      if (!firstRow && closes) firstRow = *closes + 1;
      const __int128 opening = static_cast<__int128>(section.ClosingBalanceCents) - sum;
      // An opening of zero writes no initial balance, and the account then needs no reloading.
      if (opening != 0) {
        // Must come before the cast to int64_t below, which would otherwise store a different
        // amount.
        if (opening > INT64_MAX || opening < INT64_MIN) {
          throw platform::Error::Plain("set initial balance from statement: the statement's amounts are out of range");
        }
        storage::Run("set initial balance from statement", [&] {
          setInitialBalanceFromStatement(ctx, book, account.ID, static_cast<int64_t>(opening),
                                         firstRow.value_or(Date::Today()));
        });
        // Reloaded so that the account handed back reflects the balance just written.
        account = accounts_.Get(ctx, book, account.ID);
      }
    }
    // Runs whether or not a balance was set, since the signature is what ties later statements to
    // this account. It is part of the finishing step, so a failure here also undoes the new
    // account.
    storage::Run("record account import signature", [&] {
      accounts_.RecordSignature(ctx, book, account.ID, kSourceOFX, st.InstitutionID, st.ExternalRef,
                                ofxSignatureLabel(st), std::nullopt);
    });
  });
}

void Service::setInitialBalanceFromStatement(const platform::Context& ctx, Uuid book, Uuid account, int64_t amountCents,
                                             Date firstRow) {
  // `firstRow` is the day of the first row, not the date to store: 10 March gives an opening dated
  // 9 March.
  transactions_.SetInitialBalanceFrom(ctx, book, account, (firstRow - 1).String(), amountCents,
                                      std::string(kSourceOFX));
}

// Column "Account" with value "1234" gives "csv:Account=1234", so the same value under another
// column name is a different signature.
std::string csvSignature(std::string_view column, std::string_view value) {
  return "csv:" + std::string(column) + "=" + std::string(value);
}

// Prefers the reference, with the institution before it when known, then the institution alone,
// then the filename without its extension.
std::string csvAccountName(const statementSection& s, std::string_view filename) {
  if (!s.Reference.empty()) {
    return s.Institution.empty() ? "Account " + s.Reference : s.Institution + " " + s.Reference;
  }
  if (!s.Institution.empty()) return s.Institution;
  std::string_view name = filename;
  const size_t dot = name.rfind('.');
  // Cuts at the last dot, so "march.2024.csv" becomes "march.2024". A name whose only dot comes
  // first, such as ".csv", is kept whole.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(trimSpace(name));
}

std::vector<AccountImportResult> Service::CreateAccountsFromCSV(const platform::Context& ctx, Uuid book, Uuid user,
                                                                CreateParams p, const sectionAnswers& answers) {
  // The default is filled in before validation, so leaving the convention out is accepted while an
  // unknown one is refused before any parsing.
  const std::string convention = p.AmountSignConvention.empty() ? std::string(kStandard) : p.AmountSignConvention;
  if (!validSignConvention(convention)) throw platform::Error(ErrInvalidSignConv);
  const std::string layout = p.DateFormat.empty() ? std::string(kDefaultDateLayout) : p.DateFormat;

  csvDetailed read;
  readWork work(ctx);
  try {
    read = parseCSVDetailed(work, p.CSVContent, p.ColumnMapping, layout, convention, p.InvertAmount);
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    // The two errors are told apart by the parser's wording. Changing the phrase "CSV headers"
    // there would turn mapping errors into unreadable-statement errors.
    if (e.Message().find("CSV headers") != std::string::npos)
      throw wrapWith(ErrInvalidMapping, e.Message());
    throw wrapWith(ErrUnreadableStatement, e.Message());
  }
  // Swapping with an empty string releases the buffer, whereas clear() could keep its capacity.
  // Parsing has to be finished by this point.
  std::string().swap(p.CSVContent);  // read: the rows hold what is needed
  if (read.rows.empty()) {
    // Quotes the first row that failed to read as the reason. Rows that were excluded or hold no
    // transaction do not explain an empty import, so they are passed over.
    for (const auto& s : read.skipped) {
      if (!s.Excluded && !s.NoTransaction) {
        throw platform::Error(ErrEmptyImport, std::string(ErrEmptyImport.message) + " (" + s.Message + ")");
      }
    }
    throw platform::Error(ErrEmptyImport);
  }

  std::vector<statementSection> sections =
      sectionsFromCSV(std::move(read.rows), trimSpace(p.ColumnMapping.Institution),
                      [&](std::string_view reference) { return answers.inverts(reference); }, read.openings);
  // A skipped row counts in the first section of its reference, else in the first.
  std::unordered_map<std::string_view, size_t> sectionOf;
  // emplace keeps the first index for a repeated reference. The keys view the sections' own
  // strings, so `sections` must not be resized or moved while the map is in use.
  for (size_t i = 0; i < sections.size(); ++i) sectionOf.emplace(sections[i].Reference, i);
  for (const auto& skipped : read.skipped) {
    const auto it = sectionOf.find(skipped.AccountRef);
    // Index 0 exists because the upload had at least one row, which gives at least one section.
    statementSection& s = sections[it == sectionOf.end() ? 0 : it->second];
    // Excluded rows are just counted, rows without a transaction leave a note, and the rest are
    // errors. Excluded is tested first, so it wins when both flags are set.
    if (skipped.Excluded) {
      ++s.ExcludedCount;
    } else if (skipped.NoTransaction) {
      s.Notes.push_back(skipped.Message);
    } else {
      s.RowErrors.push_back(skipped.Message);
    }
  }
  for (auto& s : sections) {
    // CSV lines carry no bank identifiers: staging computes them, and the
    // signatures of the file are CSV ones.
    s.SourceType = std::string(kSourceCSV);
    s.HashExternalID = true;
    s.ProfileID = p.ProfileID;
    // This second signature includes the column name, so it needs both a reference and a mapped
    // reference column.
    if (!s.Reference.empty() && !p.ColumnMapping.AccountRefColumn.empty()) {
      s.AlsoKnownAs = {csvSignature(p.ColumnMapping.AccountRefColumn, s.Reference)};
    }
  }

  unmatchedAccountCreator creator;
  // A balance that goes against every amount written in the bank's own
  // signs is a card's amount owed: the account the file makes is a card.
  creator.Describe = [&](const statementSection& s) {
    // Reads p.Filename through a reference when called, so `p` must keep its filename until
    // stageSections is done.
    return std::make_pair(csvAccountName(s, p.Filename), std::string(s.BalanceOwed ? "credit_card" : "checking"));
  };
  // Unlike the OFX path, this sets no initial balance; finishing the account means recording its
  // signature.
  creator.Create = [&](const platform::Context& c, const statementSection& s, const std::string& name,
                       const std::string& type) {
    accounts::CreateParams cp;
    cp.Name = name;
    cp.Type = type;
    if (!s.Institution.empty()) cp.Institution = s.Institution;
    accounts::Account account = createImportAccount(accounts_, c, book, cp, [&](const accounts::Account& made) {
      // Without a reference there is nothing to recognise the account by, so it is kept but gets
      // no signature.
      if (s.Reference.empty()) return;
      accounts_.RecordSignature(c, book, made.ID, kSourceCSV, s.Institution, sectionSignature(s),
                                signatureLabel(kSourceCSV, s.Reference, s.Institution), s.ProfileID);
    });
    return std::make_pair(std::move(account), true);
  };
  return stageSections(ctx, book, user, kBatchCSV, p.Filename, std::move(sections), answers, &creator);
}

// ---- CSV import profiles ----

std::vector<CSVImportProfile> Service::ListProfiles(const platform::Context& ctx, Uuid book) {
  return repo_->ListProfiles(ctx, book);
}

CSVImportProfile Service::CreateProfile(const platform::Context& ctx, Uuid book, const ProfileParams& p) {
  // Unlike an upload, a profile gets no default for an empty convention. Both checks come before
  // the write, so a refused profile stores nothing.
  if (!validSignConvention(p.AmountSignConvention)) throw platform::Error(ErrInvalidSignConv);
  if (p.AccountID && !findAccount(ctx, book, *p.AccountID)) throw platform::Error(ErrAccountNotFound);
  return repo_->CreateProfile(ctx, book, p);
}

CSVImportProfile Service::UpdateProfile(const platform::Context& ctx, Uuid book, Uuid id, const ProfileParams& p) {
  if (!validSignConvention(p.AmountSignConvention)) throw platform::Error(ErrInvalidSignConv);
  return repo_->UpdateProfile(ctx, book, id, p);
}

void Service::DeleteProfile(const platform::Context& ctx, Uuid book, Uuid id) { repo_->DeleteProfile(ctx, book, id); }

CSVProfileTestResult Service::TestCSVProfile(const platform::Context& ctx, Uuid book, Uuid id, std::string_view csv) {
  // The lookup is made within the book, and the profile's stored settings are used as they are;
  // the caller supplies just the CSV text.
  const CSVImportProfile profile = repo_->GetProfile(ctx, book, id);
  return buildCSVTestResult(ctx, csv, profile.ColumnMapping, profile.DateFormat, profile.AmountSignConvention);
}

CSVProfileTestResult Service::PreviewCSVProfile(const platform::Context& ctx, std::string_view csv,
                                                const ColumnMapping& m, std::string_view layout,
                                                std::string_view convention) {
  // Checked here because these settings come from the caller rather than from a stored profile.
  if (!validSignConvention(convention)) throw platform::Error(ErrInvalidSignConv);
  return buildCSVTestResult(ctx, csv, m, layout, convention);
}

// Parses the text and reports what came out without staging or storing anything, for saved and
// unsaved profiles alike.
CSVProfileTestResult Service::buildCSVTestResult(const platform::Context& ctx, std::string_view csv,
                                                 const ColumnMapping& m, std::string_view layout,
                                                 std::string_view convention) {
  csvParsed read;
  readWork work(ctx);
  try {
    read = parseCSV(work, csv, m, layout, convention, false);
  } catch (const platform::Error& e) {
    if (contextEnded(e)) throw;
    // Parse failures are blamed on the mapping, since that is what is being tried out here; an
    // upload separates the two cases.
    throw wrapWith(ErrInvalidMapping, e.Message());
  }
  CSVProfileTestResult out;
  // Counts all parsed rows, while at most ten are listed: 250 rows give a RowCount of 250 and ten
  // entries in Rows.
  out.RowCount = static_cast<int64_t>(read.rows.size());
  for (size_t i = 0; i < read.rows.size() && i < 10; ++i) {
    const parsedRow& r = read.rows[i];
    out.Rows.push_back(CSVProfileTestRow{r.Date.UTCDate(), r.AmountCents, r.Payee, r.Memo});
  }
  out.ParseErrors = std::move(read.errors);
  out.ExcludedCount = read.excluded;
  return out;
}

}  // namespace zorv::imports
