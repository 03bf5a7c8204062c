// Staging, review, commit and the section driver over the store of either
// engine, with the real neighbouring services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/imports/csv.hpp"
#include "internal/imports/hash.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/imports/ofx.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/seed/seed_testing.hpp"

#if defined(ZORV_ASAN)
// The address sanitizer's allocator, which has no header for these here.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace zorv::imports {
namespace {

using seed::Quoted;
using testing::At;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Row;

template <class E>
class ImportsServiceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    rows_ = std::make_unique<seed::Seed>(this->DB(), seed::Seed::Options{.Ordered = true});
    svc_ = std::make_unique<testing::Services>(this->DB());
    book_ = rows_->NewBook();
    account_ = rows_->Account(book_.ID, {.Name = "Checking"});
  }
  void TearDown() override {
    svc_.reset();
    rows_.reset();
    dbtest::EngineTest<E>::TearDown();
  }

  static constexpr bool kSQLite = E::kEngine == db::Engine::SQLite;

  Service& imports() { return svc_->imports; }
  CreateResult stage(const std::vector<stagingRow>& rows, std::string_view source = "csv",
                     std::optional<Uuid> account = std::nullopt) {
    return imports().stageBatch(this->ctx_, book_.ID, account.value_or(account_), book_.UserID, source, "file.csv",
                                rows);
  }
  std::vector<std::string> storedIDs() {
    std::vector<std::string> out;
    const auto rows = db::Many<std::string>(
        this->DB(), this->ctx_,
        db::Statement("-- name: IDs :many\nSELECT external_id FROM transactions WHERE import_batch_id IS NOT NULL "
                      "AND account_id = " +
                      Quoted(account_) + " ORDER BY external_id\n"));
    return rows;
  }
  int64_t imported() { return rows_->Count("SELECT COUNT(*) FROM transactions WHERE import_batch_id IS NOT NULL"); }
  // A bank statement of an account (77 unless named) at bank 9 whose list
  // opens on 2024-03-01.
  static std::string ofxStatement(const std::string& rows, const std::string& listEnd, const std::string& balance,
                                  const std::string& account = "77") {
    return "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + account +
           "</BANKACCTFROM><BANKTRANLIST><DTSTART>20240301<DTEND>" + listEnd + rows + "</BANKTRANLIST><LEDGERBAL>" +
           balance + "</LEDGERBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  }
  // Commits an uploaded section with the statement figures its answer
  // gives, as the page sends them, with the reconciliation wired in.
  ReconcileOutcome acceptAsThePageDoes(const AccountImportResult& r) {
    svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
    std::optional<StatementFigures> figures;
    if (!r.StatementDate.empty() && r.StatementEndingBalanceCents) {
      figures = StatementFigures{r.StatementStartDate, r.StatementDate, r.StatementStartingBalanceCents,
                                 r.StatementEndingBalanceCents};
    }
    const Acceptor by{book_.ID, book_.HouseholdID, book_.UserID};
    return *imports().CommitAndReconcile(this->ctx_, by, r.Batch.value().ID, figures).Reconciliation;
  }

  std::unique_ptr<seed::Seed> rows_;
  std::unique_ptr<testing::Services> svc_;
  seed::Book book_;
  Uuid account_;
};
ZORV_ENGINE_TEST_SUITE(ImportsServiceTest);

TYPED_TEST(ImportsServiceTest, StagingMatchesEachRecordedTransactionAtMostOnce) {
  auto& r = *this->rows_;
  const Uuid book = this->book_.ID, acct = this->account_;
  const Uuid byID = r.Transaction(
      book, acct, {.Date = "2024-03-10", .Cents = -1000, .Status = "cleared", .Payee = "Payee", .ExternalID = "F1"});
  const Uuid sameDayOld =
      r.Transaction(book, acct, {.Date = "2024-03-05", .Cents = -500, .Status = "cleared", .Payee = "Payee"});
  const Uuid sameDayNew =
      r.Transaction(book, acct, {.Date = "2024-03-05", .Cents = -500, .Status = "cleared", .Payee = "Payee"});
  const Uuid twoDaysOff =
      r.Transaction(book, acct, {.Date = "2024-03-12", .Cents = -700, .Status = "cleared", .Payee = "Payee"});
  r.Transaction(book, acct, {.Date = "2024-03-12", .Cents = -800, .Status = "cleared", .Payee = "Payee"});
  r.Transaction(book, acct,
                {.Date = "2020-01-01",
                 .Cents = -999,
                 .Status = "cleared",
                 .Payee = "Payee",
                 .ExternalID = ""});  // a transaction with an empty id
  const Uuid morningBefore =
      r.Transaction(book, acct, {.Date = "2024-03-08", .Cents = -600, .Status = "cleared", .Payee = "Payee"});
  const Uuid dayAfterNext =
      r.Transaction(book, acct, {.Date = "2024-03-12", .Cents = -650, .Status = "cleared", .Payee = "Payee"});

  stagingRow late = Row("2024-03-10", -600, "x", "T1");
  late.Date = late.Date + std::chrono::hours(12);
  stagingRow lateToo = Row("2024-03-10", -650, "x", "T2");
  lateToo.Date = lateToo.Date + std::chrono::hours(12);
  struct Want {
    std::string status;
    std::optional<Uuid> matched;
    bool excluded;
  };
  const std::vector<std::pair<stagingRow, Want>> cases = {
      // The same line (the same amount, a day near) is the duplicate, once,
      // the one of its own day before one re-dated, whatever their order; a
      // bank id the account holds for another line, or held by a line
      // another row took, needs a look beside the held line.
      {Row("2024-01-01", -1, "x", "F1"), {"needs_review", byID, false}},
      {Row("2024-03-11", -1000, "x", "F1"), {"needs_review", byID, false}},
      {Row("2024-03-10", -1000, "x", "F1"), {"duplicate", byID, true}},
      // Three rows for two transactions of one amount and day: oldest first.
      {Row("2024-03-05", -500), {"duplicate", sameDayOld, true}},
      {Row("2024-03-05", -500), {"duplicate", sameDayNew, true}},
      {Row("2024-03-05", -500), {"new", {}, false}},
      // Two days away needs a look; three days away is new.
      {Row("2024-03-10", -700), {"needs_review", twoDaysOff, false}},
      {Row("2024-03-09", -800), {"new", {}, false}},
      // A line without a bank id never pairs with a transaction without one.
      {Row("2024-06-01", -999, "x", ""), {"new", {}, false}},
      {Row("2024-06-01", 0), {"new", {}, true}},
      // A time of day: calendar days on SQLite, 48 hours on PostgreSQL.
      {late,
       {this->kSQLite ? "needs_review" : "new", this->kSQLite ? std::optional(morningBefore) : std::nullopt, false}},
      {lateToo, {"needs_review", dayAfterNext, false}},
  };
  std::vector<stagingRow> rows;
  for (const auto& c : cases) rows.push_back(c.first);
  const CreateResult got = this->stage(rows, "qfx");
  EXPECT_EQ(got.Batch.Status, "pending_review");
  EXPECT_EQ(got.Batch.SourceType, "qfx");
  ASSERT_EQ(got.Staged.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& want = cases[i].second;
    EXPECT_EQ(got.Staged[i].MatchStatus, want.status) << "row " << i;
    EXPECT_EQ(got.Staged[i].MatchedTransactionID, want.matched) << "row " << i;
    EXPECT_EQ(got.Staged[i].Excluded, want.excluded) << "row " << i;
    if (want.matched) {
      ASSERT_TRUE(got.Staged[i].MatchedTransaction) << "row " << i;
      EXPECT_EQ(got.Staged[i].MatchedTransaction->AccountName, "Checking");
    }
  }
  // What was stored reads back the same.
  const CreateResult again = this->imports().Get(this->ctx_, book, got.Batch.ID);
  ASSERT_EQ(again.Staged.size(), cases.size());
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM import_staged_transactions WHERE excluded"), 4);
}

// A bank's next download overlaps the last: it holds a new line of the same
// amount and day as one the account holds, before or after that one. The
// held line is the duplicate, by its own bank id (OFX) or the identifier
// computed from it (CSV), and the new line is imported, whatever the order.
TYPED_TEST(ImportsServiceTest, AnOverlappingDownloadImportsItsNewLineWhateverTheOrder) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  struct line {
    const char* fitid;
    const char* payee;
  };
  const line coffee{"F-A", "COFFEE CART"}, bakery{"F-B", "BAKERY"};
  auto ofx = [](const std::string& acct, const std::vector<line>& lines) {
    std::string f = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + acct +
                    "</BANKACCTFROM><BANKTRANLIST>";
    for (const auto& l : lines) {
      f += std::string("<STMTTRN><DTPOSTED>20240305<TRNAMT>-5.00<FITID>") + l.fitid + "<NAME>" + l.payee + "</STMTTRN>";
    }
    return f + "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  auto csv = [](const std::string&, const std::vector<line>& lines) {
    std::string f = "Date,Payee,Amount\n";
    for (const auto& l : lines) f += std::string("2024-03-05,") + l.payee + ",-5.00\n";
    return f;
  };
  for (const bool asOFX : {true, false}) {
    for (const bool newestFirst : {true, false}) {
      const std::string name = std::string(asOFX ? "ofx" : "csv") + (newestFirst ? " newest first" : " oldest first");
      const std::string acct = std::to_string(1000 + (asOFX ? 10 : 0) + (newestFirst ? 1 : 0));
      const Uuid account = this->rows_->Account(book, {.Name = "Account " + acct});
      sectionAnswers answers;
      answers.DefaultAccountID = account;
      auto upload = [&](const std::vector<line>& lines) {
        const std::string content = (asOFX ? ofx : csv)(acct, lines);
        std::vector<AccountImportResult> got;
        if (asOFX) {
          got = s.CreateAccountsFromOFX(this->ctx_, book, user, acct + ".ofx", content, answers);
        } else {
          CreateParams p;
          p.Filename = acct + ".csv";
          p.CSVContent = content;
          p.ColumnMapping.Date = "Date";
          p.ColumnMapping.Payee = "Payee";
          p.ColumnMapping.Amount = "Amount";
          got = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
        }
        EXPECT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got.at(0).Account.value().ID, account) << name;
        return got.at(0);
      };
      const auto first = upload({coffee});
      s.Commit(this->ctx_, book, first.Batch.value().ID);
      const auto second = upload(newestFirst ? std::vector<line>{bakery, coffee} : std::vector<line>{coffee, bakery});
      std::map<std::string, std::string> status;
      for (const auto& row : second.Staged.All()) {
        status[row.Payee] = row.MatchStatus;
        if (row.Payee == coffee.payee) EXPECT_TRUE(row.MatchedTransactionID.has_value()) << name;
      }
      EXPECT_EQ(status, (std::map<std::string, std::string>{{"BAKERY", "new"}, {"COFFEE CART", "duplicate"}})) << name;
      EXPECT_EQ(s.Commit(this->ctx_, book, second.Batch.value().ID).CommittedCount, 1) << name;
      const auto payees = db::Many<std::string>(
          this->DB(), this->ctx_,
          db::Statement("-- name: Payees :many\nSELECT payee FROM transactions WHERE account_id = " + Quoted(account) +
                        " ORDER BY payee\n"));
      EXPECT_THAT(payees, ElementsAre("BAKERY", "COFFEE CART")) << name;
    }
  }
}

// A household's downloads of one account, each committed as its review
// shows it: every case ends at the bank's balance with each line stored once,
// and the last download imported again commits nothing.
TYPED_TEST(ImportsServiceTest, DownloadsOfOneAccountEndAtTheBanksBalance) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  struct line {
    const char* day;  // "20240305"
    const char* amount;
    const char* payee;
    const char* fitid;
  };
  enum class kind { bank, card, csv };
  // A bank download; a card one comes as QFX with the bank-id sign-on fields.
  auto ofx = [](kind k, const std::string& acct, const std::vector<line>& lines) {
    const bool card = k == kind::card;
    std::string f = "OFXHEADER:100\n<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</STATUS><FI><ORG>B1<FID>10898</FI>";
    if (card) f += "<INTU.BID>10898<INTU.USERID>someone";
    f += "</SONRS></SIGNONMSGSRSV1>";
    f += card ? "<CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID>" + acct + "</CCACCTFROM>"
              : "<BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + acct + "</BANKACCTFROM>";
    f += "<BANKTRANLIST>";
    for (const auto& l : lines) {
      f += std::string("<STMTTRN><DTPOSTED>") + l.day + "<TRNAMT>" + l.amount + "<FITID>" + l.fitid + "<NAME>" +
           l.payee + "</STMTTRN>";
    }
    f += "</BANKTRANLIST>";
    return f + (card ? "</CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>" : "</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>");
  };
  auto csv = [](const std::vector<line>& lines) {
    std::string f = "Date,Payee,Amount\n";
    for (const auto& l : lines) f += std::string(l.day) + "," + l.payee + ",\"" + l.amount + "\"\n";
    return f;
  };
  const line coffee{"20240305", "-5.00", "COFFEE", "F1"}, grocer{"20240309", "-50.00", "GROCER", "F1"},
      bread{"20240305", "-3.00", "BREAD", "D0305"}, bakery{"20240305", "-7.00", "BAKERY", "D0305"},
      fuel{"20240305", "-40.00", "FUEL", "F1"}, parking{"20240305", "-5.00", "PARKING", "S1"},
      parkingNext{"20240306", "-5.00", "PARKING", "S1"}, a{"20240301", "-1.00", "A", "A"},
      b{"20240302", "-2.00", "B", "B"}, c{"20240303", "-3.00", "C", "C"}, zero{"20240304", "0.00", "ZERO", "Z"},
      big{"2024-03-05", "-1,234.50", "RENT", ""}, cup{"2024-03-05", "-5.00", "COFFEE", ""};
  struct download {
    std::vector<line> lines;
    int64_t committed;
  };
  struct Case {
    std::string name;
    kind k;
    std::vector<download> downloads;
    int64_t balance;
  } cases[] = {
      {"a later download reuses a held line's id for a new line",
       kind::bank,
       {{{coffee}, 1}, {{coffee, grocer}, 1}},
       -5500},
      {"one id a day", kind::bank, {{{bread}, 1}, {{bread, bakery}, 1}}, -1000},
      {"two lines of one file under one id", kind::bank, {{{coffee, fuel}, 2}}, -4500},
      {"two lines sharing an id after a held one", kind::bank, {{{parking}, 1}, {{parking, parkingNext}, 1}}, -1000},
      {"three downloads overlapping two earlier ones", kind::bank, {{{a}, 1}, {{b}, 1}, {{a, b, c}, 1}}, -600},
      {"a zero-amount line", kind::bank, {{{zero, a}, 1}}, -100},
      {"a card's overlapping downloads", kind::card, {{{a, b}, 2}, {{b, c}, 1}}, -600},
      {"two equal coffees on one day, then three rows against them, quoted thousands",
       kind::csv,
       {{{cup, cup}, 2}, {{cup, cup, cup, big}, 2}},
       -124950},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Uuid account = this->rows_->Account(book, {.Name = "Account " + std::to_string(++n)});
    sectionAnswers answers;
    answers.DefaultAccountID = account;
    auto importAndCommit = [&](const download& d) {
      std::vector<AccountImportResult> got;
      if (c.k == kind::csv) {
        CreateParams p;
        p.Filename = "download.csv";
        p.CSVContent = csv(d.lines);
        p.ColumnMapping.Date = "Date";
        p.ColumnMapping.Payee = "Payee";
        p.ColumnMapping.Amount = "Amount";
        got = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
      } else {
        got = s.CreateAccountsFromOFX(this->ctx_, book, user, "download.qfx", ofx(c.k, std::to_string(n), d.lines),
                                      answers);
      }
      EXPECT_EQ(got.at(0).Account.value().ID, account) << c.name;
      return s.Commit(this->ctx_, book, got.at(0).Batch.value().ID);
    };
    int64_t stored = 0;
    for (const auto& d : c.downloads) {
      const CommitResult done = importAndCommit(d);
      EXPECT_EQ(done.CommittedCount, d.committed) << c.name;
      EXPECT_EQ(done.AlreadyImportedCount, 0) << c.name;
      stored += d.committed;
    }
    EXPECT_EQ(importAndCommit(c.downloads.back()).CommittedCount, 0) << c.name << ": imported again";
    EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, account).BalanceCents, c.balance) << c.name;
    EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE account_id = " + Quoted(account)), stored)
        << c.name;
  }
}

// A line the account holds comes again in a later download: re-dated by the
// bank (a pending line given its posting date), or as the bank first sent
// it after the member changed its date or amount. The same identifier and
// amount is that line wherever its date went: a duplicate beside the held
// line. The same identifier with another amount (a tip, a settled currency,
// a posted amount, an identifier used again), or with the same amount far
// from the new statement's days (an identifier a bank uses again a year
// on), needs a look beside the held line and is imported unless the member
// leaves it out. Two like lines under one identifier stay the two held ones
// when the member changed one of them. Each download holds a new line beside
// it and is committed as its review shows it.
TYPED_TEST(ImportsServiceTest, AHeldLineIsKnownWhereverItsDateOrAmountWent) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  struct line {
    const char* day;  // "20240305", or "2024-03-05" in a spreadsheet
    const char* amount;
    const char* payee;
    const char* fitid;
  };
  auto ofx = [](const std::string& acct, const std::vector<line>& lines) {
    std::string f = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + acct +
                    "</BANKACCTFROM><BANKTRANLIST>";
    for (const auto& l : lines) {
      f += std::string("<STMTTRN><DTPOSTED>") + l.day + "<TRNAMT>" + l.amount + "<FITID>" + l.fitid + "<NAME>" +
           l.payee + "</STMTTRN>";
    }
    return f + "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  auto csv = [](const std::vector<line>& lines) {
    std::string f = "Date,Payee,Amount\n";
    for (const auto& l : lines) f += std::string(l.day) + "," + l.payee + "," + l.amount + "\n";
    return f;
  };
  const line shop{"20240305", "-5.00", "SHOP", "F1"};
  struct Case {
    std::string name;
    line held;
    int movedDays;                     // the member's change of the held line's date
    std::optional<int64_t> editedTo;   // and of its amount
    line again;                        // the held line as the next download gives it
    std::string status;
    int64_t balance;  // with a new line of -7.00 on the day of `again`
    bool twice = false;  // the held line comes twice in each file, the first one changed
    const char* freshDay = nullptr;  // the new line's day, when not that of `again`
  } cases[] = {
      {"re-dated 3 days", shop, 0, {}, {"20240308", "-5.00", "SHOP", "F1"}, "duplicate", -1200},
      {"re-dated 5 days", shop, 0, {}, {"20240310", "-5.00", "SHOP", "F1"}, "duplicate", -1200},
      {"the member moved it 4 days", shop, 4, {}, shop, "duplicate", -1200},
      {"the member changed its amount", shop, 0, -550, shop, "duplicate", -1250},
      {"a spreadsheet after the member changed its amount and date", {"2024-03-05", "-5.00", "SHOP", ""}, 4, -550,
       {"2024-03-05", "-5.00", "SHOP", ""}, "duplicate", -1250},
      {"a tip", {"20240305", "-20.00", "DINER", "F1"}, 0, {}, {"20240307", "-24.00", "DINER", "F1"}, "needs_review",
       -5100},
      {"a settled currency", {"20240305", "-100.00", "ABROAD", "F1"}, 0, {}, {"20240306", "-98.37", "ABROAD", "F1"},
       "needs_review", -20537},
      {"pending then posted", {"20240305", "-12.00", "FUEL", "P1"}, 0, {}, {"20240307", "-12.40", "FUEL", "P1"},
       "needs_review", -3140},
      {"an identifier used again for another line", {"20240305", "-5.00", "COFFEE", "F1"}, 0, {},
       {"20240309", "-50.00", "GROCER", "F1"}, "needs_review", -6200},
      {"an identifier and amount used again a year on", shop, 0, {}, {"20250305", "-5.00", "SHOP", "F1"},
       "needs_review", -1700},
      {"an identifier and amount used again 31 days after", shop, 0, {}, {"20240405", "-5.00", "SHOP", "F1"},
       "needs_review", -1700},
      // A bank numbering its lines per statement: the file starts four days
      // before the salary that has last month's salary's id.
      {"a salary under last month's id, the file starting days before", {"20240105", "3000.00", "SALARY", "2"}, 0,
       {}, {"20240205", "3000.00", "SALARY", "2"}, "needs_review", 599300, false, "20240201"},
      {"two coffees under one id, the first given a tip", {"20240305", "-5.00", "COFFEE", "F1"}, 0, -550,
       {"20240305", "-5.00", "COFFEE", "F1"}, "duplicate", -1750, true},
      {"two coffees under one id, the first given a tip, both re-dated", {"20240305", "-5.00", "COFFEE", "F1"}, 0,
       -550, {"20240306", "-5.00", "COFFEE", "F1"}, "duplicate", -1750, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const bool spreadsheet = c.held.fitid[0] == '\0';
    const std::string acct = std::to_string(++n);
    const Uuid account = this->rows_->Account(book, {.Name = "Account " + acct});
    sectionAnswers answers;
    answers.DefaultAccountID = account;
    auto upload = [&](const std::vector<line>& lines) {
      std::vector<AccountImportResult> got;
      if (spreadsheet) {
        CreateParams p;
        p.Filename = "download.csv";
        p.CSVContent = csv(lines);
        p.ColumnMapping.Date = "Date";
        p.ColumnMapping.Payee = "Payee";
        p.ColumnMapping.Amount = "Amount";
        got = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
      } else {
        got = s.CreateAccountsFromOFX(this->ctx_, book, user, "download.qfx", ofx(acct, lines), answers);
      }
      EXPECT_EQ(got.at(0).Account.value().ID, account) << c.name;
      return got.at(0);
    };
    const CommitResult first =
        s.Commit(this->ctx_, book, upload(c.twice ? std::vector{c.held, c.held} : std::vector{c.held}).Batch.value().ID);
    ASSERT_EQ(first.TransactionIDs.size(), c.twice ? 2u : 1u) << c.name;
    const Uuid held = first.TransactionIDs[0];
    if (c.movedDays != 0 || c.editedTo) {
      const transactions::Transaction t = this->svc_->transactions.Get(this->ctx_, book, held);
      transactions::Params edit;
      edit.Date = (t.Date + c.movedDays).String();
      edit.Payee = t.Payee;
      edit.AmountCents = c.editedTo.value_or(t.AmountCents);
      edit.Status = t.Status;
      edit.Version = t.Version;
      this->svc_->transactions.Update(this->ctx_, book, held, edit);
    }
    const transactions::Transaction shown = this->svc_->transactions.Get(this->ctx_, book, held);

    const line fresh{c.freshDay ? c.freshDay : c.again.day, "-7.00", "NEW", spreadsheet ? "" : "N1"};
    const auto next = upload(c.twice ? std::vector{c.again, c.again, fresh} : std::vector{c.again, fresh});
    std::optional<StagedTransaction> resent;
    std::set<Uuid> matched;
    for (const auto& row : next.Staged.All()) {
      if (row.Payee != c.again.payee) continue;
      EXPECT_EQ(row.MatchStatus, c.status) << c.name;
      if (row.MatchedTransactionID) matched.insert(*row.MatchedTransactionID);
      if (!resent || row.MatchedTransactionID == held) resent = row;
    }
    ASSERT_TRUE(resent) << c.name;
    if (c.twice) EXPECT_EQ(matched, (std::set<Uuid>{first.TransactionIDs[0], first.TransactionIDs[1]})) << c.name;
    EXPECT_EQ(resent->MatchStatus, c.status) << c.name;
    EXPECT_EQ(resent->Excluded, c.status == "duplicate") << c.name;
    EXPECT_EQ(resent->MatchedTransactionID, held) << c.name;
    ASSERT_TRUE(resent->MatchedTransaction) << c.name;
    EXPECT_EQ(resent->MatchedTransaction->Date, shown.Date) << c.name;
    EXPECT_EQ(resent->MatchedTransaction->AmountCents, shown.AmountCents) << c.name;

    const CommitResult done = s.Commit(this->ctx_, book, next.Batch.value().ID);
    EXPECT_EQ(done.CommittedCount, c.status == "duplicate" ? 1 : 2) << c.name;
    EXPECT_EQ(done.AlreadyImportedCount, 0) << c.name;
    EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, account).BalanceCents, c.balance) << c.name;
  }
}

// A file with two statements of one new account (two periods, another
// account's between them) opens it at the last statement's ledger balance
// less the rows of both, the day before the first of them.
TYPED_TEST(ImportsServiceTest, TwoStatementsOfANewAccountOpenItAtTheirFirstRow) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID;
  sectionAnswers answers;
  answers.CreateAccounts = {{"bank:111000025:1111", "", ""}};
  answers.Skip = {"bank:111000025:2222"};
  const auto got = s.CreateAccountsFromOFX(this->ctx_, book, this->book_.UserID, "periods.ofx",
                                           testing::SeedFile("ofx-seeds/two-periods-one-account.ofx"), answers);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StatementEndingBalanceCents, 96500);
  EXPECT_EQ(got[0].RowCount, 2);
  EXPECT_EQ(got[0].Account->BalanceCents, 100000);  // 965.00 less -10.00 and -25.00
  EXPECT_EQ(this->rows_->Text("SELECT t.date || '' FROM transactions t JOIN accounts a ON "
                              "a.initial_balance_transaction_id = t.id WHERE a.id = " +
                              Quoted(got[0].Account->ID)),
            "2024-03-11");
  s.Commit(this->ctx_, book, got[0].Batch->ID);
  EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, got[0].Account->ID).BalanceCents, 96500);

  // The same periods, April first, and again with the periods overlapping:
  // March's last line repeated at the top of April's list. The statement
  // that ends last gives the balances whatever the order, and a repeated
  // line is one line.
  const std::string file = testing::SeedFile("ofx-seeds/two-periods-one-account.ofx");
  const size_t march = file.find("<STMTTRNRS><TRNUID>1"), savings = file.find("<STMTTRNRS><TRNUID>2"),
               april = file.find("<STMTTRNRS><TRNUID>3"), end = file.find("</BANKMSGSRSV1>");
  const std::string aprilFirst = file.substr(0, march) + file.substr(april, end - april) +
                                 file.substr(savings, april - savings) + file.substr(march, savings - march) +
                                 file.substr(end);
  std::string overlapping = aprilFirst;
  overlapping.insert(overlapping.find("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240411"),
                     "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240312<TRNAMT>-10.00<FITID>M1<NAME>BOOKSHOP</STMTTRN>");
  int n = 0;
  for (const std::string& f : {aprilFirst, overlapping}) {
    // Another account each time, which a new account is made for.
    const std::string acct = std::to_string(5550 + n++);
    std::string other = f;
    for (size_t at; (at = other.find("<ACCTID>1111")) != std::string::npos;) other.replace(at, 12, "<ACCTID>" + acct);
    sectionAnswers create;
    create.CreateAccounts = {{"bank:111000025:" + acct, "", ""}};
    create.Skip = {"bank:111000025:2222"};
    const auto again = s.CreateAccountsFromOFX(this->ctx_, book, this->book_.UserID, "periods.ofx", other, create);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].StatementEndingBalanceCents, 96500) << n;
    EXPECT_EQ(again[0].RowCount, 2) << n;
    EXPECT_EQ(again[0].Account->BalanceCents, 100000) << n;
    EXPECT_EQ(s.Commit(this->ctx_, book, again[0].Batch->ID).CommittedCount, 2) << n;
    EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, again[0].Account->ID).BalanceCents, 96500) << n;
  }

  // A card statement whose transaction list is never closed: its balance is
  // read, and opens the card at what it was before the rows.
  sectionAnswers card;
  card.CreateAccounts = {{"cc:4111222233334444", "", ""}};
  const auto unclosed = s.CreateAccountsFromOFX(this->ctx_, book, this->book_.UserID, "card.ofx",
                                                testing::SeedFile("ofx-seeds/unclosed-transaction-list.ofx"), card);
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].StatementEndingBalanceCents, -150000);
  EXPECT_THAT(unclosed[0].RowErrors, ::testing::IsEmpty());
  EXPECT_EQ(unclosed[0].Account->BalanceCents, 0);
  s.Commit(this->ctx_, book, unclosed[0].Batch->ID);
  EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, unclosed[0].Account->ID).BalanceCents, -150000);

  // A file cut short says so, keeps its rows, and opens no balance.
  sectionAnswers cutAnswers;
  cutAnswers.CreateAccounts = {{"bank:111000025:3333", "", ""}};
  const auto cut = s.CreateAccountsFromOFX(this->ctx_, book, this->book_.UserID, "cut.ofx",
                                           testing::SeedFile("ofx-seeds/cut-after-two-rows.ofx"), cutAnswers);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_THAT(cut[0].RowErrors, ElementsAre("the file ends before the statement closes: it may be cut off"));
  EXPECT_EQ(cut[0].RowCount, 2);
  EXPECT_EQ(cut[0].Account->BalanceCents, 0);
}

// Bank files of the shapes real exports take, each making a new account:
// every line is committed and the account ends at the bank's balance,
// reconciled as it is accepted. A file whose structure loses a line names
// it, and its statement is not taken as reconciled.
TYPED_TEST(ImportsServiceTest, ABankFileOfAnyShapeKeepsEveryLine) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  // Ten lines of -1.00 to -10.00 (-55.00), ending at 945.00.
  auto file = [](const std::string& acct, const std::function<std::string(int)>& close,
                 const std::function<std::string(int)>& inside) {
    std::string f = "OFXHEADER:100\n\n<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</STATUS><FI><ORG>Bank</FI></SONRS>"
                    "</SIGNONMSGSRSV1><BANKMSGSRSV1><STMTTRNRS><STMTRS><CURDEF>USD<BANKACCTFROM><BANKID>9<ACCTID>" +
                    acct + "</BANKACCTFROM><BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n";
    for (int i = 1; i <= 10; ++i) {
      f += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>202403" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
           "<TRNAMT>-" + std::to_string(i) + ".00<FITID>F" + std::to_string(i) + inside(i) + "<NAME>SHOP " +
           std::to_string(i) + close(i) + "\n";
    }
    return f + "</BANKTRANLIST><LEDGERBAL><BALAMT>945.00<DTASOF>20240331</LEDGERBAL></STMTRS></STMTTRNRS>"
               "</BANKMSGSRSV1></OFX>\n";
  };
  auto closed = [](int) { return std::string("</STMTTRN>"); };
  auto nothing = [](int) { return std::string(); };
  struct Case {
    std::string name;
    std::function<std::string(int)> close, inside;
    std::string padding;  // after the file
    bool whole = true;    // every line can be read
  } cases[] = {
      {"the 4th line's end tag missing", [](int i) { return i == 4 ? std::string() : std::string("</STMTTRN>"); },
       nothing},
      {"no line closed", nothing, nothing},
      {"an empty CURRENCY in each line", closed, [](int) { return std::string("<CURRENCY>"); }},
      {"an empty INTU.XFERID in each line", nothing, [](int) { return std::string("<INTU.XFERID>"); }},
      {"padded with NUL bytes", closed, nothing, std::string(512, '\0')},
      {"a line's opening tag broken", closed, nothing, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string acct = std::to_string(700 + ++n);
    std::string content = file(acct, c.close, c.inside) + c.padding;
    if (!c.whole) content.replace(content.find("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240307"), 9, "<STMTRN>");
    sectionAnswers answers;
    answers.CreateAccounts = {{"bank:9:" + acct, "", ""}};
    const auto got = s.CreateAccountsFromOFX(this->ctx_, book, user, "shape.qfx", content, answers);
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_TRUE(got[0].Account && got[0].Batch) << c.name;
    EXPECT_EQ(got[0].RowCount, c.whole ? 10 : 9) << c.name;
    EXPECT_EQ(got[0].RowErrors.size(), c.whole ? 0u : 1u) << c.name;
    EXPECT_EQ(got[0].StatementEndingBalanceCents, 94500) << c.name;
    const ReconcileOutcome outcome = this->acceptAsThePageDoes(got[0]);
    const int64_t balance = this->svc_->accounts.Get(this->ctx_, book, got[0].Account->ID).BalanceCents;
    EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = " +
                                 Quoted(got[0].Batch->ID)),
              c.whole ? 10 : 9)
        << c.name;
    if (c.whole) {
      EXPECT_EQ(balance, 94500) << c.name;
      EXPECT_EQ(outcome.State, "reconciled") << c.name;
    } else {
      EXPECT_NE(outcome.State, "reconciled") << c.name;
    }
  }
}

TYPED_TEST(ImportsServiceTest, EnvelopeSuggestionsFitTheDirectionOfMoney) {
  auto& r = *this->rows_;
  const auto& b = this->book_;
  r.Rule(b.ID, "groc", b.Envelope);
  // The employer's last money went to Income; the cafe's to Groceries.
  r.Transaction(b.ID, this->account_,
                {.Date = "2024-01-01", .Cents = 5000, .Status = "cleared", .Payee = "Employer", .Envelope = b.Income});
  r.Transaction(
      b.ID, this->account_,
      {.Date = "2024-01-02", .Cents = -300, .Status = "cleared", .Payee = "Corner Cafe", .Envelope = b.Envelope});
  const std::vector<std::pair<stagingRow, std::optional<Uuid>>> cases = {
      {Row("2024-02-01", -100, "Grocer"), b.Envelope},   // the rule
      {Row("2024-02-01", 100, "Grocer"), b.Income},      // a rule never takes a deposit
      {Row("2024-02-01", -100, "EMPLOYER"), b.Expense},  // history in Income never takes a withdrawal
      {Row("2024-02-01", 100, "Employer"), b.Income},
      {Row("2024-02-01", -100, "corner cafe"), b.Envelope},  // history, letter case aside
      {Row("2024-02-01", 0, "Nobody"), std::nullopt},
      {Row("2024-02-01", 0, "Grocer"), b.Envelope},
      {Row("2024-02-01", -100, ""), b.Expense},
  };
  std::vector<stagingRow> rows;
  for (const auto& c : cases) rows.push_back(c.first);
  auto got = this->stage(rows);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got.Staged[i].SuggestedEnvelopeID, cases[i].second) << i;

  // A book without an Expense envelope suggests nothing for money out.
  r.Exec("DELETE FROM envelopes WHERE id = " + Quoted(b.Expense));
  got = this->stage({Row("2024-02-01", -100, "Nobody")});
  EXPECT_EQ(got.Staged[0].SuggestedEnvelopeID, std::nullopt);
}

TYPED_TEST(ImportsServiceTest, EnvelopeSuggestionsReachEveryPayeeOfAFileOfManyPayees) {
  // More distinct payees than are asked at once: a payee past the first run,
  // and one of the first run met again after it, still find their history.
  const auto& b = this->book_;
  this->rows_->Transaction(
      b.ID, this->account_,
      {.Date = "2024-01-02", .Cents = -300, .Status = "cleared", .Payee = "Corner Cafe", .Envelope = b.Envelope});
  std::vector<stagingRow> rows = {Row("2024-02-01", -100, "Corner Cafe")};
  for (int i = 0; i < 5000; ++i) rows.push_back(Row("2024-02-01", -100, "Payee " + std::to_string(i)));
  for (const char* payee : {"corner cafe", "Corner Cafe", ""}) rows.push_back(Row("2024-02-01", -100, payee));
  const auto got = this->stage(rows);
  std::map<std::string, std::set<std::optional<Uuid>>> byPayee;
  for (const auto& s : got.Staged) byPayee[s.Payee].insert(s.SuggestedEnvelopeID);
  using Suggested = std::set<std::optional<Uuid>>;
  EXPECT_EQ(byPayee["Corner Cafe"], Suggested{b.Envelope});
  EXPECT_EQ(byPayee["corner cafe"], Suggested{b.Envelope});
  EXPECT_EQ(byPayee["Payee 4999"], Suggested{b.Expense});
  EXPECT_EQ(byPayee[""], Suggested{b.Expense});
  EXPECT_EQ(got.Staged.size(), rows.size());
}

TYPED_TEST(ImportsServiceTest, CommitWritesIncludedRowsAndListsWhatTheStatementStandsFor) {
  auto& r = *this->rows_;
  const Uuid book = this->book_.ID;
  const Uuid old =
      r.Transaction(book, this->account_, {.Date = "2024-03-01", .Cents = -500, .Status = "cleared", .Payee = "Payee"});
  // Rows in date order: a duplicate (left out, matched), twin lines, a
  // zero-amount line matching a recorded one.
  const Uuid zeroMatch =
      r.Transaction(book, this->account_, {.Date = "2024-03-03", .Cents = 0, .Status = "cleared", .Payee = "Payee"});
  auto staged = this->stage({Row("2024-03-01", -500, "Dup", "D"), Row("2024-03-02", -42, "Twin", "H"),
                             Row("2024-03-02", -42, "Twin", "H"), Row("2024-03-03", 0, "Zero", "Z")});
  ASSERT_EQ(staged.Staged[0].MatchedTransactionID, old);
  ASSERT_EQ(staged.Staged[3].MatchedTransactionID, zeroMatch);
  this->imports().SetExcluded(this->ctx_, book, staged.Batch.ID, staged.Staged[3].ID, false);  // still left out

  const CommitResult done = this->imports().Commit(this->ctx_, book, staged.Batch.ID);
  EXPECT_EQ(done.CommittedCount, 2);
  ASSERT_EQ(done.TransactionIDs.size(), 4u);
  // SQLite lists in row order; PostgreSQL the matched ones first.
  const std::vector<size_t> matchedAt = this->kSQLite ? std::vector<size_t>{0, 3} : std::vector<size_t>{0, 1};
  EXPECT_EQ(done.TransactionIDs[matchedAt[0]], old);
  EXPECT_EQ(done.TransactionIDs[matchedAt[1]], zeroMatch);
  EXPECT_THAT(this->storedIDs(), ElementsAre("H", "H#2"));
  EXPECT_EQ(this->imported(), 2);
  // Every transaction the statement stands for carries the source.
  EXPECT_EQ(r.Count("SELECT COUNT(*) FROM transaction_sources WHERE source = 'csv'"), 4);
  EXPECT_EQ(
      r.Count("SELECT COUNT(*) FROM transaction_envelope_allocations a JOIN transactions t ON t.id = "
              "a.transaction_id WHERE t.import_batch_id IS NOT NULL AND a.amount_cents = -42 AND a.envelope_id = " +
              Quoted(this->book_.Expense)),
      2);
  auto after = this->imports().Get(this->ctx_, book, staged.Batch.ID);
  EXPECT_EQ(after.Batch.Status, "committed");
  EXPECT_EQ(std::count_if(after.Staged.begin(), after.Staged.end(),
                          [](const StagedTransaction& s) { return s.CommittedTransactionID.has_value(); }),
            2);

  // The same lines again, both taken in: the next free numbers.
  auto again = this->stage({Row("2024-03-02", -42, "Twin", "H"), Row("2024-03-02", -42, "Twin", "H")});
  EXPECT_EQ(again.Staged[0].MatchStatus, "duplicate");
  EXPECT_EQ(again.Staged[1].MatchStatus, "duplicate");
  for (const auto& s : again.Staged) this->imports().SetExcluded(this->ctx_, book, again.Batch.ID, s.ID, false);
  EXPECT_EQ(this->imports().Commit(this->ctx_, book, again.Batch.ID).CommittedCount, 2);
  EXPECT_THAT(this->storedIDs(), ElementsAre("H", "H#2", "H#3", "H#4"));

  // A batch commits once; a cancelled one never.
  EXPECT_THAT([&] { this->imports().Commit(this->ctx_, book, again.Batch.ID); },
              dbtest::ThrowsCode(ErrBatchCommitted));
  auto cancelled = this->stage({Row("2024-03-09", -9)});
  this->imports().Cancel(this->ctx_, book, cancelled.Batch.ID);
  EXPECT_THAT([&] { this->imports().Commit(this->ctx_, book, cancelled.Batch.ID); },
              dbtest::ThrowsCode(ErrBatchNotPending));
  EXPECT_THAT([&] { this->imports().Commit(this->ctx_, this->book_.ID, Uuid::New()); },
              dbtest::ThrowsCode(ErrBatchNotFound));
}

// Every included row is written, with its identifier made unique, the same
// on both engines: a bank id the account holds for another line, one id
// twice in a batch, lines without an id.
TYPED_TEST(ImportsServiceTest, OFXCommitsWriteEveryIncludedRowUnderAUniqueID) {
  auto& r = *this->rows_;
  const Uuid book = this->book_.ID;
  r.Transaction(book, this->account_,
                {.Date = "2024-02-01", .Cents = -1, .Status = "cleared", .Payee = "Payee", .ExternalID = "A"});
  auto staged = this->stage(
      {Row("2024-03-01", -10, "Reused", "A"), Row("2024-03-02", -20, "Twice", "B"), Row("2024-03-03", -30, "Twice", "B"),
       Row("2024-03-04", -40, "No id", ""), Row("2024-03-05", -50, "No id", "")},
      "qfx");
  const CommitResult done = this->imports().Commit(this->ctx_, book, staged.Batch.ID);
  EXPECT_EQ(done.CommittedCount, 5);
  EXPECT_EQ(done.AlreadyImportedCount, 0);
  EXPECT_THAT(this->storedIDs(), ElementsAre("", "#2", "A#2", "B", "B#2"));
  EXPECT_EQ(done.TransactionIDs.size(), 5u);
  EXPECT_EQ(r.Count("SELECT COUNT(*) FROM transaction_sources WHERE source = 'ofx'"), 5);
}

// Two members stage one file before either commits, a bank file with its
// ids and a spreadsheet whose ids staging computes: the second commit leaves
// out, and counts, the lines the first brought in, and needs no envelope for
// them; a line the file holds twice is stored twice, not four times.
TYPED_TEST(ImportsServiceTest, TwoBatchesOfOneFileStoreEachLineOnce) {
  const Uuid book = this->book_.ID;
  for (const bool bankFile : {true, false}) {
    const Uuid account = this->rows_->Account(book, {.Name = bankFile ? "Bank file" : "Spreadsheet"});
    auto id = [&](const char* fitid) { return std::string(bankFile ? fitid : ""); };
    const std::vector<stagingRow> file = {Row("2024-03-01", -10, "Shop", id("A")), Row("2024-03-02", -20, "Fuel", id("B")),
                                          Row("2024-03-02", -20, "Fuel", id("B")), Row("2024-03-03", -30, "Cafe", id("C"))};
    const Uuid other = this->rows_->User(this->book_.HouseholdID, "member" + std::to_string(bankFile) + "@example.com");
    auto stageBy = [&](Uuid member) {
      return this->imports().stageRows(this->ctx_, book, account, member, bankFile ? "qfx" : "csv", "file", file,
                                       !bankFile);
    };
    const auto first = stageBy(this->book_.UserID), second = stageBy(other);
    this->imports().SetEnvelope(this->ctx_, book, second.Batch.ID, second.Staged[0].ID, std::nullopt);
    EXPECT_EQ(this->imports().Commit(this->ctx_, book, first.Batch.ID).CommittedCount, 4) << bankFile;
    const CommitResult done = this->imports().Commit(this->ctx_, book, second.Batch.ID);
    EXPECT_EQ(done.CommittedCount, 0) << bankFile;
    EXPECT_EQ(done.AlreadyImportedCount, 4) << bankFile;
    EXPECT_EQ(done.TransactionIDs.size(), 4u) << bankFile;  // what the statement stands for
    EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, account).BalanceCents, -80) << bankFile;
    if (bankFile) {
      this->account_ = account;
      EXPECT_THAT(this->storedIDs(), ElementsAre("A", "B", "B#2", "C"));
    }
  }
}

TYPED_TEST(ImportsServiceTest, ARowWithoutEnvelopeUndoesTheWholeCommit) {
  const Uuid book = this->book_.ID;
  this->rows_->Transaction(
      book, this->account_,
      {.Date = "2024-02-01", .Cents = -1, .Status = "cleared", .Payee = "Payee", .ExternalID = "A"});
  auto staged = this->stage({Row("2024-03-01", -10, "Kept", "K"), Row("2024-03-02", -20, "Bare", "N")}, "qfx");
  this->imports().SetEnvelope(this->ctx_, book, staged.Batch.ID, staged.Staged[1].ID, std::nullopt);
  try {
    this->imports().Commit(this->ctx_, book, staged.Batch.ID);
    ADD_FAILURE() << "committed";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrEnvelopeRequired));
    EXPECT_EQ(e.Message(), "every non-transfer row must have an envelope before committing: staged row " +
                               staged.Staged[1].ID.String());
  }
  EXPECT_EQ(this->imported(), 0);
  EXPECT_EQ(this->imports().Get(this->ctx_, book, staged.Batch.ID).Batch.Status, "pending_review");

  // A duplicate the member takes in is written, so it needs its envelope.
  auto held = this->stage({Row("2024-02-01", -1, "Held", "A")}, "qfx");
  ASSERT_EQ(held.Staged[0].MatchStatus, "duplicate");
  this->imports().SetExcluded(this->ctx_, book, held.Batch.ID, held.Staged[0].ID, false);
  this->imports().SetEnvelope(this->ctx_, book, held.Batch.ID, held.Staged[0].ID, std::nullopt);
  EXPECT_THAT([&] { this->imports().Commit(this->ctx_, book, held.Batch.ID); },
              dbtest::ThrowsCode(ErrEnvelopeRequired));
}

TYPED_TEST(ImportsServiceTest, OfTwoCommitsOfOneBatchOnlyOneWrites) {
  const Uuid book = this->book_.ID;
  for (int round = 0; round < 4; ++round) {
    auto staged = this->stage({Row("2024-03-01", -10 - round), Row("2024-03-02", -20 - round)});
    std::barrier start(2);
    std::atomic<int> committed{0}, refused{0};
    auto commit = [&] {
      start.arrive_and_wait();
      try {
        this->imports().Commit(this->ctx_, book, staged.Batch.ID);
        ++committed;
      } catch (const platform::Error& e) {
        if (e.Is(ErrBatchCommitted)) ++refused;
      }
    };
    std::thread a(commit), b(commit);
    a.join();
    b.join();
    EXPECT_EQ(committed.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(this->imported(), 2 * (round + 1));
  }
}

// Two batches of one account carrying the same bank lines, committed at the
// same moment: both commit, the later one as if it came after the other
// (it finds every line brought in and counts it), on both engines.
TYPED_TEST(ImportsServiceTest, TwoBatchesWithTheSameBankIDsCommitOneAfterTheOther) {
  const Uuid book = this->book_.ID;
  constexpr int kRounds = 20, kLines = 40;
  std::vector<std::string> want;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<stagingRow> lines;
    for (int i = 0; i < kLines; ++i) {
      const std::string id = fmt::format("R{:02}-{:02}", round, i);
      lines.push_back(Row("2024-03-01", -100 - 1000 * round - i, "Line", id));
      want.push_back(id);
    }
    const auto first = this->stage(lines, "qfx"), second = this->stage(lines, "qfx");
    std::barrier start(2);
    std::atomic<int> committed{0}, counted{0};
    std::vector<std::string> failures(2);
    auto commit = [&](Uuid batch, std::string& failure) {
      start.arrive_and_wait();
      try {
        const CommitResult done = this->imports().Commit(this->ctx_, book, batch);
        committed += static_cast<int>(done.CommittedCount);
        counted += static_cast<int>(done.AlreadyImportedCount);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    };
    std::thread a(commit, first.Batch.ID, std::ref(failures[0])), b(commit, second.Batch.ID, std::ref(failures[1]));
    a.join();
    b.join();
    EXPECT_EQ(committed.load(), kLines) << "round " << round << ": " << failures[0] << " / " << failures[1];
    EXPECT_EQ(counted.load(), kLines) << "round " << round;
  }
  auto stored = this->storedIDs();
  std::sort(stored.begin(), stored.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
}

TYPED_TEST(ImportsServiceTest, ReviewStaysWithinTheBatchAndTheBook) {
  const Uuid book = this->book_.ID;
  auto staged = this->stage({Row("2024-03-01", -10)});
  auto otherBatch = this->stage({Row("2024-03-01", -10)});
  const Uuid row = staged.Staged[0].ID;
  auto& s = this->imports();
  EXPECT_THAT([&] { s.SetExcluded(this->ctx_, book, otherBatch.Batch.ID, row, true); },
              dbtest::ThrowsCode(ErrStagedNotFound));
  EXPECT_THAT([&] { s.SetExcluded(this->ctx_, Uuid::New(), staged.Batch.ID, row, true); },
              dbtest::ThrowsCode(ErrStagedNotFound));
  // An envelope of another book is refused before anything is written.
  const auto other = this->rows_->NewBook();
  EXPECT_THAT([&] { s.SetEnvelope(this->ctx_, book, staged.Batch.ID, row, other.Expense); },
              dbtest::ThrowsCode(ErrInvalidEnvelope));
  EXPECT_EQ(s.Get(this->ctx_, book, staged.Batch.ID).Staged[0].SuggestedEnvelopeID, this->book_.Expense);
  s.SetEnvelope(this->ctx_, book, staged.Batch.ID, row, this->book_.Envelope);
  EXPECT_EQ(s.Get(this->ctx_, book, staged.Batch.ID).Staged[0].SuggestedEnvelopeID, this->book_.Envelope);

  EXPECT_THAT(s.OpenImports(this->ctx_, book, this->book_.UserID), ::testing::SizeIs(2));
  EXPECT_EQ(s.CancelOpenImports(this->ctx_, book, this->book_.UserID), 2);
  EXPECT_THAT(s.OpenImports(this->ctx_, book, this->book_.UserID), ::testing::IsEmpty());
  EXPECT_THAT([&] { s.Cancel(this->ctx_, other.ID, staged.Batch.ID); }, dbtest::ThrowsCode(ErrBatchNotFound));
}

TYPED_TEST(ImportsServiceTest, MovingABatchStagesItAfreshOrLeavesItAsItWas) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID;
  const Uuid savings = this->rows_->Account(book, {.Name = "Savings", .Type = "savings"});
  const stagingRow line = Row("2024-03-01", -10, "Shop");
  stagingRow hashed = line;
  hashed.ExternalID = computeExternalID(this->account_, line.Date, line.AmountCents, line.Payee);
  auto csv = this->stage({hashed});
  auto ofx = this->stage({Row("2024-03-01", -10, "Shop", "FIT")}, "qfx");

  // To its own account: as it is.
  EXPECT_EQ(s.ReassignImport(this->ctx_, book, this->book_.UserID, csv.Batch.ID, this->account_, "", "").Batch.ID,
            csv.Batch.ID);
  auto moved = s.ReassignImport(this->ctx_, book, this->book_.UserID, csv.Batch.ID, savings, "ACC-9", "Bank");
  EXPECT_EQ(moved.Batch.AccountID, savings);
  EXPECT_EQ(moved.Staged[0].ExternalID, computeExternalID(savings, line.Date, -10, "Shop"));
  EXPECT_EQ(s.Get(this->ctx_, book, csv.Batch.ID).Batch.Status, "cancelled");
  // The reference is remembered for the next file.
  statementSection next;
  next.Reference = "ACC-9";
  next.SourceType = "csv";
  next.Institution = "bank";
  EXPECT_EQ(s.resolveSection(this->ctx_, book, next).Account->ID, savings);

  // Another part of the same file already waits in the target.
  try {
    s.ReassignImport(this->ctx_, book, this->book_.UserID, ofx.Batch.ID, savings, "", "");
    ADD_FAILURE() << "moved";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrSectionAccountConflict));
    EXPECT_EQ(e.Message(),
              "two accounts in this file cannot both be imported into the same account: Savings "
              "already has another part of file.csv waiting");
  }
  EXPECT_THAT([&] { s.ReassignImport(this->ctx_, book, this->book_.UserID, csv.Batch.ID, savings, "", ""); },
              dbtest::ThrowsCode(ErrBatchNotPending));
  EXPECT_THAT([&] { s.ReassignImport(this->ctx_, book, this->book_.UserID, ofx.Batch.ID, Uuid::New(), "", ""); },
              dbtest::ThrowsCode(ErrAccountNotFound));

  // Cancelling and staging are one write: when the new batch cannot be
  // made, the old one stays in review.
  auto repo = NewRepository(this->DB());
  StageParams broken{book, Uuid::New(), this->book_.UserID, "qfx", "file.csv", {Row("2024-03-01", -10)}, {{}}};
  EXPECT_ANY_THROW(repo->ReassignBatch(this->ctx_, ofx.Batch.ID, broken));
  EXPECT_EQ(s.Get(this->ctx_, book, ofx.Batch.ID).Batch.Status, "pending_review");
  auto ofxMoved = s.ReassignImport(this->ctx_, book, this->book_.UserID, ofx.Batch.ID,
                                   this->rows_->Account(book, {.Name = "Card", .Type = "credit_card"}), "", "");
  EXPECT_EQ(ofxMoved.Staged[0].ExternalID, "FIT");
  EXPECT_EQ(ofxMoved.Staged[0].AmountCents, -10);
}

// A card's statement opened from the checking account's page lands there by
// default; moved to the card, the card's next statement goes to the card,
// from the checking page and from the general import.
TYPED_TEST(ImportsServiceTest, AStatementMovedToItsAccountLeadsTheNextOneThere) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  const Uuid card = this->rows_->Account(book, {.Name = "Card", .Type = "credit_card"});
  auto statement = [](const char* fitid) {
    return std::string("<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID>4111</CCACCTFROM>"
                       "<BANKTRANLIST><STMTTRN><DTPOSTED>20240305<TRNAMT>-5.00<FITID>") +
           fitid + "<NAME>SHOP</STMTTRN></BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>";
  };
  sectionAnswers fromChecking;
  fromChecking.DefaultAccountID = this->account_;
  const auto first = s.CreateAccountsFromOFX(this->ctx_, book, user, "card.qfx", statement("C1"), fromChecking);
  ASSERT_EQ(first.at(0).Account->ID, this->account_);
  ASSERT_TRUE(first[0].Defaulted);
  s.ReassignImport(this->ctx_, book, user, first[0].Batch->ID, card, "cc:4111", "");
  EXPECT_THAT(this->svc_->accounts.ListSignatures(this->ctx_, book, this->account_), ::testing::IsEmpty());
  const auto moved = this->svc_->accounts.ListSignatures(this->ctx_, book, card);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Label, "Credit card statement (OFX/QFX) ending in 4111");
  s.CancelOpenImports(this->ctx_, book, user);

  for (const bool checkingPage : {true, false}) {
    const auto next = s.CreateAccountsFromOFX(this->ctx_, book, user, "card.qfx", statement("C2"),
                                              checkingPage ? fromChecking : sectionAnswers{});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].Resolution, "matched") << checkingPage;
    ASSERT_TRUE(next[0].Account) << checkingPage;
    EXPECT_EQ(next[0].Account->ID, card) << checkingPage;
    EXPECT_FALSE(next[0].Defaulted);
    s.CancelOpenImports(this->ctx_, book, user);
  }
}

// A reference that two accounts carry (a move made before moves took it
// along) asks which account; answered once, the reference stays on the
// chosen account alone and the next statement goes there without a
// question. A move of a bank statement labels its reference as the first
// import of the file does.
TYPED_TEST(ImportsServiceTest, AnsweringWhichAccountSettlesTheReference) {
  auto& s = this->imports();
  auto& accounts = this->svc_->accounts;
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  const std::string ref = "bank:021000021:9401";
  const Uuid savings = this->rows_->Account(book, {.Name = "Savings", .Type = "savings"});
  for (const Uuid& a : {this->account_, savings}) {
    accounts.RecordSignature(this->ctx_, book, a, "ofx", "10898", ref, "Bank export " + ref, std::nullopt);
  }
  auto statement = [](const char* fitid) {
    return std::string("<OFX><SIGNONMSGSRSV1><SONRS><FI><ORG>B1<FID>10898</FI></SONRS></SIGNONMSGSRSV1>"
                       "<BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>021000021<ACCTID>9401</BANKACCTFROM>"
                       "<BANKTRANLIST><STMTTRN><DTPOSTED>20240305<TRNAMT>-5.00<FITID>") +
           fitid + "<NAME>SHOP</STMTTRN></BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  const auto asked = s.CreateAccountsFromOFX(this->ctx_, book, user, "a.qfx", statement("S1"), {});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Resolution, "ambiguous");
  EXPECT_EQ(asked[0].Candidates.size(), 2u);

  sectionAnswers answer;
  answer.Assignments = {{ref, savings}};
  const auto answered = s.CreateAccountsFromOFX(this->ctx_, book, user, "a.qfx", statement("S1"), answer);
  ASSERT_EQ(answered.at(0).Account.value().ID, savings);
  s.Commit(this->ctx_, book, answered[0].Batch.value().ID);
  EXPECT_THAT(accounts.ListSignatures(this->ctx_, book, this->account_), ::testing::IsEmpty());
  EXPECT_EQ(accounts.ListSignatures(this->ctx_, book, savings).size(), 1u);

  const auto next = s.CreateAccountsFromOFX(this->ctx_, book, user, "b.qfx", statement("S2"), {});
  EXPECT_EQ(next.at(0).Resolution, "matched");
  EXPECT_EQ(next[0].Account.value().ID, savings);
  EXPECT_FALSE(next[0].Defaulted);

  // Moved back, the reference follows with the label of a first import.
  s.ReassignImport(this->ctx_, book, user, next[0].Batch.value().ID, this->account_, ref, "10898");
  EXPECT_THAT(accounts.ListSignatures(this->ctx_, book, savings), ::testing::IsEmpty());
  const auto back = accounts.ListSignatures(this->ctx_, book, this->account_);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Label, "Bank account statement (OFX/QFX) ending in 9401");
}

// An OFX statement with a ledger balance closes on the balance's day (else
// the end of its transaction list): its upload gives the figures a commit
// reconciles with, and the account reconciles when its rows reach the
// balance, from where the last reconciliation closed.
TYPED_TEST(ImportsServiceTest, AnOFXLedgerBalanceReconcilesTheImport) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  const auto opened = this->svc_->reconciliation.Start(this->ctx_, book, this->account_, user,
                                                       reconciliation::StartParams{"2024-02-29", "", 0, 0, ""});
  this->svc_->reconciliation.Finish(this->ctx_, book, opened.Reconciliation.ID, {});

  sectionAnswers answers;
  answers.DefaultAccountID = this->account_;
  const auto march =
      s.CreateAccountsFromOFX(this->ctx_, book, user, "march.qfx",
                              this->ofxStatement("<STMTTRN><DTPOSTED>20240305<TRNAMT>-5.00<FITID>M1<NAME>SHOP</STMTTRN>"
                                                 "<STMTTRN><DTPOSTED>20240320<TRNAMT>20.00<FITID>M2<NAME>PAY</STMTTRN>",
                                                 "20240331", "<BALAMT>15.00<DTASOF>20240330"),
                              answers);
  EXPECT_EQ(march.at(0).StatementDate, "2024-03-30");
  EXPECT_EQ(march[0].StatementEndingBalanceCents, 1500);
  EXPECT_EQ(march[0].StatementStartDate, "");
  const auto reconciled = this->acceptAsThePageDoes(march[0]);
  EXPECT_EQ(reconciled.State, "reconciled");
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE status = 'reconciled'"), 2);

  // Without DTASOF the list's end dates it; rows 1.00 short of the balance
  // do not reconcile.
  const auto april = s.CreateAccountsFromOFX(
      this->ctx_, book, user, "april.qfx",
      this->ofxStatement("<STMTTRN><DTPOSTED>20240405<TRNAMT>-5.00<FITID>A1<NAME>SHOP</STMTTRN>", "20240430",
                         "<BALAMT>11.00"),
      answers);
  EXPECT_EQ(april.at(0).StatementDate, "2024-04-30");
  const auto offered = this->acceptAsThePageDoes(april[0]);
  EXPECT_EQ(offered.State, "offered");
  EXPECT_EQ(offered.Reason, "mismatch");
  EXPECT_EQ(offered.DeltaCents, 100);
}

// An OFX statement gives no opening balance. In an account no statement has
// closed before it, it opens at the account's posted lines before its first
// line: it reconciles when the account's lines reach the bank's balance, and
// is offered with the account's difference when they do not. Every other
// file without an opening balance opens the same way.
TYPED_TEST(ImportsServiceTest, AStatementWithoutAnOpeningOpensWhereTheAccountsLinesStand) {
  auto& s = this->imports();
  auto& r = *this->rows_;
  const Uuid book = this->book_.ID, user = this->book_.UserID, checking = this->account_;
  auto reconciliations = [&](const Uuid& account) {
    return this->svc_->reconciliation.ListByAccount(this->ctx_, book, account);
  };
  auto statusOf = [&](const Uuid& id) { return this->svc_->transactions.Get(this->ctx_, book, id).Status; };

  // A deposit the bank posted before the statement counts; a cheque it has
  // not cashed does not, nor one written during the period.
  r.Transaction(book, checking, {.Date = "2024-02-20", .Cents = 5000, .Status = "cleared", .Payee = "Deposit"});
  r.Transaction(book, checking, {.Date = "2024-02-25", .Cents = -700, .Status = "pending", .Payee = "Cheque"});
  sectionAnswers answers;
  answers.DefaultAccountID = checking;
  const std::string march =
      "<STMTTRN><DTPOSTED>20240305<TRNAMT>-5.00<FITID>M1<NAME>SHOP</STMTTRN>"
      "<STMTTRN><DTPOSTED>20240320<TRNAMT>20.00<FITID>M2<NAME>PAY</STMTTRN>";
  // The bank says 66.00 where the account comes to 65.00.
  const auto short1 = this->acceptAsThePageDoes(
      s.CreateAccountsFromOFX(this->ctx_, book, user, "march.qfx",
                              this->ofxStatement(march, "20240331", "<BALAMT>66.00<DTASOF>20240330"), answers)
          .at(0));
  EXPECT_EQ(short1.State, "offered");
  EXPECT_EQ(short1.Reason, "account_differs");
  EXPECT_EQ(short1.DeltaCents, 100);
  EXPECT_THAT(reconciliations(checking), ::testing::IsEmpty());

  // The next statement opens after March's lines, now in the account.
  const Uuid duringApril =
      r.Transaction(book, checking, {.Date = "2024-04-10", .Cents = -300, .Status = "pending", .Payee = "Cheque"});
  const auto april = this->acceptAsThePageDoes(
      s.CreateAccountsFromOFX(
           this->ctx_, book, user, "april.qfx",
           this->ofxStatement("<STMTTRN><DTPOSTED>20240405<TRNAMT>-10.00<FITID>A1<NAME>SHOP</STMTTRN>", "20240430",
                              "<BALAMT>55.00<DTASOF>20240430"),
           answers)
          .at(0));
  ASSERT_EQ(april.State, "reconciled");
  const auto closed = reconciliations(checking);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].StatementDate, "2024-04-30");
  EXPECT_TRUE(closed[0].CompletedAt);
  EXPECT_EQ(closed[0].StartingBalanceCents, 6500);
  EXPECT_EQ(closed[0].StatementEndingBalanceCents, 5500);
  EXPECT_EQ(r.Count("SELECT COUNT(*) FROM transactions WHERE status = 'reconciled'"), 1);
  EXPECT_EQ(statusOf(duringApril), "pending");

  // An account made from the file opens at the balance less the rows, the
  // day before the first: its statement reconciles.
  sectionAnswers create;
  create.CreateAccounts = {{"bank:9:78", "Joint", ""}};
  const auto made = s.CreateAccountsFromOFX(this->ctx_, book, user, "joint.qfx",
                                            this->ofxStatement(march, "20240331", "<BALAMT>115.00", "78"), create);
  const Uuid joint = made.at(0).Account.value().ID;
  ASSERT_NE(joint, checking);
  EXPECT_EQ(this->acceptAsThePageDoes(made[0]).State, "reconciled");
  const auto jointClosed = reconciliations(joint);
  ASSERT_EQ(jointClosed.size(), 1u);
  EXPECT_EQ(jointClosed[0].StatementDate, "2024-03-31");
  EXPECT_EQ(jointClosed[0].StartingBalanceCents, 10000);

  // A CSV statement with a closing balance alone opens the same way.
  const Uuid savings = r.Account(book, {.Name = "Savings", .Type = "savings"});
  const auto csv = this->stage({Row("2024-03-05", 1000, "Pay", "C1")}, "csv", savings);
  const Acceptor by{book, this->book_.HouseholdID, user};
  const auto csvOutcome =
      *s.CommitAndReconcile(this->ctx_, by, csv.Batch.ID, StatementFigures{"", "2024-03-31", std::nullopt, 1000})
           .Reconciliation;
  EXPECT_EQ(csvOutcome.State, "reconciled");
  EXPECT_EQ(reconciliations(savings).at(0).StartingBalanceCents, 0);
}

// Statements of one account imported in every order and shape, each
// reviewed, then committed as the page does (taking an opening the review
// offers when the member would), with the bank's balance beside it: the
// account ends where the bank says, and no statement is recorded as
// reconciled while the account is off.
TYPED_TEST(ImportsServiceTest, EveryOrderOfStatementsEndsAtTheBanksBalance) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  this->svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
  struct line {
    const char* day;  // "20240105"
    const char* amount;
  };
  struct statement {
    std::vector<line> lines;
    const char* closing;  // the ledger balance
    const char* asOf;
    const char* listEnd = nullptr;  // the list's end, when the file gives it
    bool spreadsheet = false;       // a CSV export with a running balance column
  };
  // Three consecutive months of a checking account: January opens at
  // 1,100.00 and closes at 2,000.00, February closes at 1,700.00, March at
  // 2,170.00.
  const std::vector<statement> months = {
      {{{"20240105", "-100.00"}, {"20240120", "1000.00"}}, "2000.00", "20240131"},
      {{{"20240203", "-250.00"}, {"20240215", "-50.00"}}, "1700.00", "20240229"},
      {{{"20240304", "-30.00"}, {"20240318", "500.00"}}, "2170.00", "20240331"},
  };
  // The card's file gives charges as positive amounts and its balance owed
  // as positive: "reversed" turns the whole statement, its opening with it.
  const statement cardMonth{{{"20240306", "40.00"}, {"20240311", "60.00"}}, "600.00", "20240331"};
  // A row that cannot be read.
  const statement cutMonth{{{"20240105", "-100.00"}, {"20240120", "ten"}}, "1900.00", "20240131"};
  // January issued again with a late fee, and downloaded again with a
  // balance 7.00 higher than its lines come to.
  const statement janWithFee{{{"20240105", "-100.00"}, {"20240120", "1000.00"}, {"20240130", "-5.00"}}, "1995.00",
                             "20240131"};
  const statement janHigher{{{"20240105", "-100.00"}, {"20240120", "1000.00"}}, "2007.00", "20240131"};
  // A balance given on the 25th of a list that runs to the 31st, and the
  // February after it.
  const statement janEarly{{{"20240105", "-100.00"}, {"20240120", "1000.00"}, {"20240128", "-50.00"}}, "2000.00",
                           "20240125"};
  const statement febAfterEarly{{{"20240203", "-250.00"}, {"20240215", "-50.00"}}, "1650.00", "20240229"};
  // A balance given on 5 February for a list that ends on 31 January: it
  // counts a line of 2 February the file does not hold.
  const statement janLate{{{"20240105", "-100.00"}, {"20240120", "1000.00"}}, "1967.00", "20240205", "20240131"};
  const statement febAfterLate{{{"20240202", "-33.00"}, {"20240203", "-250.00"}, {"20240215", "-50.00"}}, "1667.00",
                               "20240229"};
  // January and February as a spreadsheet with a running balance.
  const statement janSheet{months[0].lines, "2000.00", "20240131", nullptr, true};
  const statement febSheet{months[1].lines, "1700.00", "20240229", nullptr, true};
  // Statements without lines.
  const statement quiet{{}, "110.00", "20240131"};
  const statement quietNew{{}, "1000.00", "20240131"};
  auto ofx = [](const std::string& acct, const statement& st, bool card) {
    std::string f = "OFXHEADER:100\n<OFX>";
    f += card ? "<CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID>" + acct + "</CCACCTFROM>"
              : "<BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + acct + "</BANKACCTFROM>";
    f += "<BANKTRANLIST>";
    if (st.listEnd) f += std::string("<DTEND>") + st.listEnd;
    int n = 0;
    for (const auto& l : st.lines) {
      const std::string k = std::to_string(++n);
      f += std::string("<STMTTRN><DTPOSTED>") + l.day + "<TRNAMT>" + l.amount + "<FITID>" + acct + "-" + l.day +
           "-" + k + "<NAME>SHOP " + k + "</STMTTRN>";
    }
    f += std::string("</BANKTRANLIST><LEDGERBAL><BALAMT>") + st.closing + "<DTASOF>" + st.asOf + "</LEDGERBAL>";
    return f + (card ? "</CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>"
                     : "</STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>");
  };

  // Its rows oldest first, each with the balance after it.
  auto csv = [](const statement& st) {
    std::string f = "Date,Description,Amount,Running Balance\n";
    std::string err;
    int64_t balance = *parseOFXAmountCents(st.closing, err);
    for (const auto& l : st.lines) balance -= *parseOFXAmountCents(l.amount, err);
    for (const auto& l : st.lines) {
      balance += *parseOFXAmountCents(l.amount, err);
      const std::string d(l.day);
      f += d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + ",SHOP," + l.amount + "," +
           fmt::format("{}.{:02}", balance / 100, balance % 100) + "\n";
    }
    // The bank's closing line among the rows: no transaction.
    const std::string day(st.asOf);
    return f + day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) + ",CLOSING BALANCE," +
           st.closing + ",\n";
  };

  enum class offer { none, moves, offered };
  struct step {
    const statement* st;
    std::string outcome;  // "reconciled", else the reason it was not
    int64_t reviewDelta;  // what the review says the account will be off by
    offer opening;
    bool takeOffer = false;  // the member sets the offered opening before the commit
  };
  enum class start { newAccount, noInitialBalance, initialBalanceOf100 };
  struct Case {
    std::string name;
    start from;
    bool card = false, reversed = false;
    std::vector<step> steps;
    // Where the account ends: the bank's balance of the newest statement,
    // but where the member leaves an offered opening aside.
    int64_t ends;
  };
  const statement *jan = &months[0], *feb = &months[1], *mar = &months[2];
  const std::vector<Case> cases = {
      {"in order", start::newAccount, false, false,
       {{jan, "reconciled", 0, offer::none}, {feb, "reconciled", 0, offer::none}, {mar, "reconciled", 0, offer::none}},
       217000},
      {"a month missing until last", start::newAccount, false, false,
       {{jan, "reconciled", 0, offer::none}, {mar, "mismatch", -30000, offer::none}, {feb, "reconciled", 0, offer::none}},
       217000},
      {"the middle month first", start::newAccount, false, false,
       {{feb, "reconciled", 0, offer::none}, {jan, "reconciled", 0, offer::moves}, {mar, "reconciled", 0, offer::none}},
       217000},
      {"the middle, the newest, the oldest", start::newAccount, false, false,
       {{feb, "reconciled", 0, offer::none}, {mar, "reconciled", 0, offer::none}, {jan, "reconciled", 0, offer::moves}},
       217000},
      // January's balances do not meet March's opening with February
      // missing: the review says by how much and offers January's opening.
      {"the newest, then the oldest across a gap", start::newAccount, false, false,
       {{mar, "reconciled", 0, offer::none},
        {jan, "reconciled", 110000, offer::offered, true},
        {feb, "reconciled", 0, offer::none}},
       217000},
      {"newest first", start::newAccount, false, false,
       {{mar, "reconciled", 0, offer::none}, {feb, "reconciled", 0, offer::moves}, {jan, "reconciled", 0, offer::moves}},
       217000},
      {"a reversed card", start::newAccount, true, true, {{&cardMonth, "reconciled", 0, offer::none}}, -60000},
      {"an account without an initial balance, not taken", start::noInitialBalance, false, false,
       {{jan, "account_differs", 110000, offer::offered}}, 90000},
      {"an account without an initial balance, taken", start::noInitialBalance, false, false,
       {{jan, "reconciled", 110000, offer::offered, true}}, 200000},
      {"a wrong initial balance", start::initialBalanceOf100, false, false,
       {{jan, "account_differs", 100000, offer::none}}, 100000},
      {"a row that could not be read", start::newAccount, false, false,
       {{&cutMonth, "rows_missing", 200000, offer::none}}, -10000},
      // The corrected statement reconciles the day in the first one's place.
      {"January issued again with a late fee", start::newAccount, false, false,
       {{jan, "reconciled", 0, offer::none}, {&janWithFee, "reconciled", 0, offer::none}}, 199500},
      {"the same day again 7.00 higher", start::newAccount, false, false,
       {{jan, "reconciled", 0, offer::none}, {&janHigher, "account_differs", 700, offer::none}}, 200000},
      {"a balance given before the list's last line", start::newAccount, false, false,
       {{&janEarly, "reconciled", 0, offer::none}, {&febAfterEarly, "reconciled", 0, offer::none}}, 165000},
      {"a balance given after the list's end", start::newAccount, false, false,
       {{&janLate, "rows_missing", 106700, offer::none}, {&febAfterLate, "account_differs", 110000, offer::offered}},
       56700},
      {"no lines into an account 10.00 off", start::initialBalanceOf100, false, false,
       {{&quiet, "account_differs", 1000, offer::none}}, 10000},
      {"no lines into a new account", start::newAccount, false, false, {{&quietNew, "none", 0, offer::none}}, 100000},
      // Committed with the figures its answer gives, as the page sends them.
      {"a spreadsheet with a running balance", start::noInitialBalance, false, false,
       {{&janSheet, "reconciled", 110000, offer::offered, true}, {&febSheet, "reconciled", 0, offer::none}}, 170000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string acct = std::to_string(700 + ++n);
    const std::string ref = c.card ? "cc:" + acct : "bank:9:" + acct;
    std::optional<Uuid> account;
    if (c.from != start::newAccount) {
      account = this->rows_->Account(book, {.Name = c.name});
      if (c.from == start::initialBalanceOf100) {
        this->svc_->transactions.SetInitialBalance(this->ctx_, book, *account, "2023-12-31", 10000);
      }
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& st = c.steps[i];
      const std::string at = c.name + ", statement " + std::to_string(i + 1);
      sectionAnswers answers;
      if (!account) answers.CreateAccounts = {{ref, "", c.card ? "credit_card" : ""}};
      if (account && i == 0) answers.Assignments = {{ref, *account}};
      if (c.reversed) answers.Invert = {ref};
      std::vector<AccountImportResult> got;
      if (st.st->spreadsheet) {
        CreateParams p;
        p.Filename = "statement.csv";
        p.CSVContent = csv(*st.st);
        p.ColumnMapping.Date = "Date";
        p.ColumnMapping.Payee = "Description";
        p.ColumnMapping.Amount = "Amount";
        p.ColumnMapping.Balance = "Running Balance";
        answers = {};
        answers.DefaultAccountID = account;
        got = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
      } else {
        got = s.CreateAccountsFromOFX(this->ctx_, book, user, "statement.qfx", ofx(acct, *st.st, c.card), answers);
      }
      ASSERT_EQ(got.size(), 1u) << at;
      ASSERT_TRUE(got[0].Account) << at;
      EXPECT_EQ(got[0].Notes.size(), st.st->spreadsheet ? 1u : 0u) << at;
      account = got[0].Account->ID;
      ASSERT_TRUE(got[0].BalanceCheck) << at;
      const StatementCheck& check = *got[0].BalanceCheck;
      EXPECT_EQ(check.DeltaCents, st.reviewDelta) << at;
      EXPECT_EQ(check.ClosingBalanceCents, *got[0].StatementEndingBalanceCents) << at;
      EXPECT_EQ(check.AccountBalanceCents + check.DeltaCents, check.ClosingBalanceCents) << at;
      EXPECT_EQ(check.Opening.has_value(), st.opening != offer::none) << at;
      if (check.Opening) {
        EXPECT_EQ(check.Opening->Moves, st.opening == offer::moves) << at;
        if (st.takeOffer) {
          this->svc_->transactions.SetInitialBalance(this->ctx_, book, *account, check.Opening->Date,
                                                     check.Opening->AmountCents);
        }
      }
      const ReconcileOutcome done = this->acceptAsThePageDoes(got[0]);
      EXPECT_EQ(done.Reason.empty() ? done.State : done.Reason, st.outcome) << at;
      if (!st.takeOffer) {
        EXPECT_EQ(done.DeltaCents.value_or(0), done.Reason == "reconciled_differs" ? -500 : st.reviewDelta) << at;
      }
    }
    EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, *account).BalanceCents, c.ends) << c.name;
    // Every reconciliation recorded closed where the account stands that
    // day, one a day.
    std::set<std::string> days;
    for (const auto& r : this->svc_->reconciliation.ListByAccount(this->ctx_, book, *account)) {
      EXPECT_TRUE(days.insert(r.StatementDate).second) << c.name << " on " << r.StatementDate;
      const int64_t held = this->rows_->Count("SELECT COALESCE(SUM(amount_cents), 0) FROM transactions WHERE "
                                              "account_id = " + Quoted(*account) + " AND date <= '" +
                                              r.StatementDate + "'");
      EXPECT_EQ(held, r.StatementEndingBalanceCents) << c.name << " on " << r.StatementDate;
    }
  }
}

// A bank's spreadsheet read as the page reads it (the mapping it proposes,
// the offered opening taken, the commit with the file's figures) into an
// account without an initial balance: it ends with every line once, in the
// register in the order the bank's balances ran, and the account at the
// bank's balance, reconciled; or with words that name the line or gap,
// never reconciled and never offered an opening that hides it; or, where
// the balances cannot tell where the statement closes, with no figures.
TYPED_TEST(ImportsServiceTest, AStatementFileMeetsTheBankByItsOwnLines) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  struct Case {
    std::string name;
    std::string csv;
    ColumnMapping mapping;
    std::string layout = "2006-01-02";
    std::string convention = "standard";
    bool invert = false;    // the mapper's "the file shows spending as positive"
    bool reversed = false;  // the review's "amounts are reversed"
    std::vector<int64_t> lines;  // the account's lines after the commit, in the order they happened
    // Reconciled: the bank's opening and closing. Otherwise the words of
    // the row error that names what does not add up.
    int64_t opening = 0, closing = 0;
    std::string words;
    // A line the account holds already that the bank's file lacks: the
    // account then stands that far from the bank, not reconciled.
    std::optional<seed::TransactionParams> typed = std::nullopt;
    std::string note = "";  // words among the answer's notes
    bool figures = true;    // false: the answer offers no opening or closing
    std::string type = "checking";
    // The account is made from the file, as the type the import suggests,
    // which is `type`.
    bool made = false;
  };
  auto map = [](std::string date, std::string payee, std::string amount, std::string balance) {
    ColumnMapping m;
    m.Date = std::move(date);
    m.Payee = std::move(payee);
    m.Amount = std::move(amount);
    m.Balance = std::move(balance);
    return m;
  };
  auto with = [](ColumnMapping m, auto&& change) {
    change(m);
    return m;
  };
  // Money out and money in in columns of their own, beside a balance.
  auto moneyOutAndIn = [&](std::string date, std::string payee, std::string out, std::string in) {
    ColumnMapping m = map(std::move(date), std::move(payee), "", "Balance");
    m.Debit = std::move(out);
    m.Credit = std::move(in);
    return m;
  };
  // An Australian bank's file without a header: the bank opened at 1,000.00.
  const std::string headerless =
      "03/07/2025,-45.10,COFFEE CART,954.90\n04/07/2025,-20.00,BUS,934.90\n05/07/2025,1500.00,SALARY,2434.90\n";
  // An Indian bank's file with its side in a column of its own, opening at 1,00,000.00.
  const std::string sideColumn =
      "Txn Date,Narration,Amount,Dr/Cr,Balance\n"
      "01/07/2025,ATM WDL,\"1,245.50\",DR,\"98,754.50\"\n"
      "02/07/2025,NEFT SALARY,\"25,000.00\",CR,\"1,23,754.50\"\n"
      "03/07/2025,RTGS FLAT,\"1,02,345.00\",DR,\"21,409.50\"\n";
  // An Indian bank's file that marks both its amount and its balance, in
  // two columns headed alike; it opened at 50,000.00 and ends overdrawn.
  const std::string overdrawn =
      "Date,Description,Amount,Dr / Cr,Balance,Dr / Cr\n"
      "01-11-2026,UPI/FOOD/77,325.00,DR,\"49,675.00\",CR\n"
      "02-11-2026,IMPS FROM FRIEND,\"5,000.00\",CR,\"54,675.00\",CR\n"
      "03-11-2026,CARD PURCHASE,\"60,000.00\",DR,\"5,325.00\",DR\n"
      "04-11-2026,ATM CASH,\"2,000.00\",DR,\"7,325.00\",DR\n";
  const std::string marksFirst =
      "Date,Description,Dr / Cr,Amount,Dr / Cr,Balance\n"
      "01-11-2026,UPI/FOOD/77,DR,325.00,CR,\"49,675.00\"\n"
      "02-11-2026,IMPS FROM FRIEND,CR,\"5,000.00\",CR,\"54,675.00\"\n"
      "03-11-2026,CARD PURCHASE,DR,\"60,000.00\",DR,\"5,325.00\"\n"
      "04-11-2026,ATM CASH,DR,\"2,000.00\",DR,\"7,325.00\"\n";
  // A card's file: purchases unmarked, payments and refunds marked Cr, the
  // balance owed marked Dr; it opened owing 1,200.00.
  const std::string card =
      "Date,Details,Amount,Balance\n2025-09-02,GROCER,45.10,\"1,245.10 Dr\"\n"
      "2025-09-05,PAYMENT THANK YOU,500.00 Cr,745.10 Dr\n2025-09-09,FUEL,20.00,765.10 Dr\n"
      "2025-09-12,REFUND,51.10 Cr,714.00 Dr\n";
  const ColumnMapping plain = map("Date", "Description", "Amount", "Balance");
  const std::vector<Case> cases = {
      {"a file without a header, mapped by its first line's values",
       headerless, map("03/07/2025", "COFFEE CART", "-45.10", "954.90"), "02/01/2006", "standard", false, false,
       {-4510, -2000, 150000}, 100000, 243490},
      {"a file without a header, its first line said to be data", headerless,
       with(map("Column 1", "Column 3", "Column 2", "Column 4"), [](ColumnMapping& m) { m.FirstLineIsData = true; }),
       "02/01/2006", "standard", false, false, {-4510, -2000, 150000}, 100000, 243490},
      {"a running balance that steps over a missing rent",
       "Date,Description,Amount,Balance\n2025-08-01,PAY,2500.00,3500.00\n2025-08-02,SHOP,-4.25,3495.75\n"
       "2025-08-04,GROCER,-45.10,2250.65\n",
       plain, "2006-01-02", "standard", false, false, {250000, -425, -4510}, 0, 0,
       "row 4: the balance goes from 3495.75 to 2250.65, but the amounts come to -45.10: -1200.00 the file does not "
       "hold, a line missing before it, or the amount read wrong"},
      {"an amount with its side in a column of its own", sideColumn,
       with(map("Txn Date", "Narration", "Amount", "Balance"), [](ColumnMapping& m) { m.Side = "Dr/Cr"; }),
       "02/01/2006", "standard", false, false, {-124550, 2500000, -10234500}, 10000000, 2140950},
      // Both the amount and the balance marked Dr / Cr in columns of one
      // name, each beside its figure, into an overdraft.
      {"an Indian export marking amount and balance into an overdraft", overdrawn,
       with(map("Date", "Description", "Amount", "Balance"), [](ColumnMapping& m) { m.Side = "Dr / Cr"; }),
       "02-01-2006", "standard", false, false, {-32500, 500000, -6000000, -200000}, 5000000, -732500},
      {"the same export with each mark before its figure", marksFirst,
       with(map("Date", "Description", "Amount", "Balance"), [](ColumnMapping& m) { m.Side = "Dr / Cr"; }),
       "02-01-2006", "standard", false, false, {-32500, 500000, -6000000, -200000}, 5000000, -732500},
      // Without the side column the balances tell the later rows' sides;
      // the first row's cannot be told.
      {"the same file without its side column named", sideColumn, map("Txn Date", "Narration", "Amount", "Balance"),
       "02/01/2006", "standard", false, false, {2500000, -10234500}, 0, 0,
       "row 2: whether 1245.50 is money in or out cannot be told"},
      {"a card file read with spending as positive", card, map("Date", "Details", "Amount", "Balance"), "2006-01-02",
       "standard", true, false, {-4510, 50000, -2000, 5110}, -120000, -71400},
      {"a card file turned in the review", card, map("Date", "Details", "Amount", "Balance"), "2006-01-02",
       "standard", false, true, {-4510, 50000, -2000, 5110}, -120000, -71400},
      // Marks on money in alone: the bare amounts are money out.
      {"a card file read as it stands", card, map("Date", "Details", "Amount", "Balance"), "2006-01-02", "standard",
       false, false, {-4510, 50000, -2000, 5110}, -120000, -71400},
      {"one day listed newest first",
       "Date,Description,Amount,Balance\n2025-10-01,COFFEE,-5.00,1995.00\n2025-10-01,SALARY,1000.00,2000.00\n",
       plain, "2006-01-02", "standard", false, false, {100000, -500}, 100000, 199500},
      {"days newest first, a day's rows oldest first",
       "Date,Description,Amount,Balance\n2025-10-02,RENT,-500.00,1495.00\n2025-10-02,BUS,-3.00,1492.00\n"
       "2025-10-01,SALARY,1000.00,2000.00\n2025-10-01,COFFEE,-5.00,1995.00\n",
       plain, "2006-01-02", "standard", false, false, {100000, -500, -50000, -300}, 100000, 149200},
      // What reads right already stays so.
      {"Dr and Cr marks in the amount, newest first",
       "Date,Narration,Amount,Balance\n02/07/2025,UPI GROCER,45.10 DR,\"1,454.90 CR\"\n"
       "01/07/2025,SALARY,500.00 CR,\"1,500.00 CR\"\n",
       map("Date", "Narration", "Amount", "Balance"), "02/01/2006", "standard", false, false, {50000, -4510}, 100000,
       145490},
      {"money out and in columns, newest first",
       "Bank Account,Date,Narrative,Debit Amount,Credit Amount,Balance\n"
       "032000 123456,02/07/2025,EFTPOS CAFE,4.50,,995.50\n032000 123456,01/07/2025,REFUND,,10.00,1000.00\n",
       moneyOutAndIn("Date", "Narrative", "Debit Amount", "Credit Amount"),
       "02/01/2006", "debit_credit", false, false, {1000, -450}, 99000, 99550},
      // Lines that are no transaction among the rows: left out and noted.
      {"a UK export of money out and in columns with a totals line",
       "Transaction Date,Transaction Type,Sort Code,Account Number,Transaction Description,Debit Amount,Credit Amount,"
       "Balance\n01/07/2025,DEB,'20-00-00,12345678,COFFEE HOUSE,4.25,,995.75\n"
       "02/07/2025,BGC,'20-00-00,12345678,EMPLOYER LTD,,1500.00,2495.75\n"
       "03/07/2025,DD,'20-00-00,12345678,COUNCIL TAX,120.00,,2375.75\n,,,,Totals,124.25,1500.00,\n",
       moneyOutAndIn("Transaction Date", "Transaction Description", "Debit Amount", "Credit Amount"),
       "02/01/2006", "debit_credit", false, false, {-425, 150000, -12000}, 100000, 237575, "", std::nullopt,
       "row 5: \"Totals\" is a total, not a transaction: left out"},
      {"a US export whose header is repeated on each page",
       "Posting Date,Description,Amount,Balance\n12/01/2025,PAYROLL,2000.00,2500.00\n"
       "12/02/2025,GROCERY,-85.40,2414.60\nPosting Date,Description,Amount,Balance\n12/03/2025,GAS,-40.00,2374.60\n",
       map("Posting Date", "Description", "Amount", "Balance"), "01/02/2006", "standard", false, false,
       {200000, -8540, -4000}, 50000, 237460, "", std::nullopt, "row 4: the header again, not a transaction"},
      {"an Irish export with a footer line",
       "Date,Details,Debit,Credit,Balance\n01/08/2025,SPAR,12.50,,487.50\n02/08/2025,SALARY,,2000.00,2487.50\n"
       "End of Statement,,,,\n",
       moneyOutAndIn("Date", "Details", "Debit", "Credit"),
       "02/01/2006", "debit_credit", false, false, {-1250, 200000}, 50000, 248750, "", std::nullopt,
       "row 4: \"End of Statement\" holds no date and no amount"},
      {"a South African export with a title line among its rows",
       "Date,Description,Amount,Balance\n2025-07-01,PNP GROCER,-250.00,4750.00\n"
       "Statement period 2025-07-01 to 2025-07-31,,,\n2025-07-02,SALARY,15000.00,19750.00\n",
       plain, "2006-01-02", "standard", false, false, {-25000, 1500000}, 500000, 1975000, "", std::nullopt,
       "row 3: \"Statement period 2025-07-01 to 2025-07-3\"… holds no date and no amount"},
      // Lines that belong to a row or to none, and days written twice.
      {"a count line under the rows beside a total",
       "Date,Description,Amount,Balance\n2026-01-02,SHOP,-4.25,995.75\n2026-01-03,PAY,500.00,1495.75\n"
       ",Total,495.75,\n,Number of transactions,2,\n",
       plain, "2006-01-02", "standard", false, false, {-425, 50000}, 100000, 149575, "", std::nullopt,
       "row 5: \"Number of transactions\" is a count, not a transaction: left out"},
      {"a brokerage's cash history under a title as wide as its table, a day booked as of another",
       "\nCash history X1234,Generated 02/01/2026,All activity,Brokerage,,\n"
       "Run Date,Action,Symbol,Amount ($),Cash Balance ($),Settlement Date\n"
       "01/20/2026 as of 01/17/2026,DIVIDEND RECEIVED,SPAXX,4.12,1004.12,\n"
       "01/21/2026,YOU BOUGHT VANGUARD TOTAL,VTI,-500.00,504.12,01/22/2026\n\n"
       "\"The data in this file is provided for your use only.\",,,,,\n",
       map("Run Date", "Action", "Amount ($)", "Cash Balance ($)"), "01/02/2006", "standard", false, false,
       {412, -50000}, 100000, 50412},
      {"a card app's export whose reverted line has no completed day nor balance",
       "Type,Product,Started Date,Completed Date,Description,Amount,Fee,Currency,State,Balance\n"
       "TOPUP,Current,2026-01-02 09:00:00,2026-01-02 09:00:01,Top-up,100.00,0.00,EUR,COMPLETED,150.00\n"
       "CARD_PAYMENT,Current,2026-01-03 10:00:00,,Shop,-19.99,0.00,EUR,REVERTED,\n"
       "CARD_PAYMENT,Current,2026-01-04 12:00:00,2026-01-05 08:00:00,Cafe,-3.50,0.00,EUR,COMPLETED,146.50\n",
       with(map("Started Date", "Description", "Amount", "Balance"),
            [](ColumnMapping& m) {
              m.Status = "State";
              m.ExcludeStatuses = "Declined, Reverted";
            }),
       "2006-01-02 15:04:05", "standard", false, false, {10000, -350}, 5000, 14650},
      {"a Singapore export wrapping its descriptions onto lines without a day",
       "Transaction date,Value date,Description,Withdrawals (SGD),Deposits (SGD),Balance\n"
       "02/01/2026,02/01/2026,DEBIT PURCHASE,5.00,,995.00\n,,GRAB*RIDE 1234,,,\n"
       "03/01/2026,03/01/2026,FAST PAYMENT,,100.00,1095.00\n,,from JOHN TAN,,,\n,,OTHR salary,,,\n",
       moneyOutAndIn("Transaction date", "Description", "Withdrawals (SGD)", "Deposits (SGD)"), "02/01/2006",
       "debit_credit", false, false, {-500, 10000}, 100000, 109500},
      {"a cleared flag beside signed amounts, read without a side column",
       "Date,Description,Amount,Cleared\n2026-01-02,SHOP,-4.25,C\n2026-01-03,PAY,500.00,\n2026-01-04,CAFE,-3.10,C\n",
       map("Date", "Description", "Amount", ""), "2006-01-02", "standard", false, false, {-425, 50000, -310}, 0, 0, "",
       std::nullopt, "", false},
      // A day's rows listed in another order than their balances ran in.
      {"a Canadian export listing a day's deposit first",
       "Date,Description,Amount,Balance\n2025-06-02,PAYROLL DEP,1500.00,2495.00\n2025-06-02,COFFEE,-5.00,995.00\n"
       "2025-06-02,RENT,-1200.00,1295.00\n2025-06-03,TTC FARE,-3.35,1291.65\n",
       plain, "2006-01-02", "standard", false, false, {-500, 150000, -120000, -335}, 100000, 129165},
      {"a New Zealand export newest first, a day's rows in neither order",
       "Date,Payee,Amount,Balance\n03/09/2025,BUS,-2.50,792.50\n03/09/2025,REFUND,7.50,800.00\n"
       "03/09/2025,RENT,-400.00,795.00\n02/09/2025,WAGES,1000.00,1200.00\n02/09/2025,COFFEE,-5.00,1195.00\n",
       map("Date", "Payee", "Amount", "Balance"), "02/01/2006", "standard", false, false,
       {100000, -500, -40000, -250, 750}, 20000, 80000},
      {"a day whose balances no order of its rows explains",
       "Date,Description,Amount,Balance\n2025-06-02,PAYROLL DEP,1500.00,2495.00\n2025-06-02,COFFEE,-5.00,990.00\n"
       "2025-06-02,RENT,-1200.00,1295.00\n",
       plain, "2006-01-02", "standard", false, false, {150000, -500, -120000}, 0, 0,
       "the file does not hold, a line missing before it"},
      // One day whose rows come back to where they began: its balances fit
      // either order, and the two close apart.
      {"a US one-day file of a purchase and its refund, newest first",
       "Date,Description,Amount,Balance\n12/20/2025,SHOP,-10.00,100.00\n12/20/2025,REFUND,10.00,110.00\n",
       plain, "01/02/2006", "standard", false, false, {-1000, 1000}, 0, 0, "", std::nullopt,
       "closing at 110.00 or at 100.00", false},
      {"a Singapore one-day file of a purchase reversed",
       "Date,Description,Withdrawals,Deposits,Balance\n05 Aug 2025,NETS REVERSAL,,50.00,1000.00\n"
       "05 Aug 2025,NETS PURCHASE,50.00,,950.00\n",
       moneyOutAndIn("Date", "Description", "Withdrawals", "Deposits"),
       "02 Jan 2006", "debit_credit", false, false, {5000, -5000}, 0, 0, "", std::nullopt,
       "closing at 950.00 or at 1000.00", false},
      // A pending line at the top without a balance: the statement closes
      // at the balance before it.
      {"a US export newest first whose pending line has no balance",
       "Date,Description,Amount,Balance\n12/26/2025,PENDING COFFEE,-4.25,\n12/25/2025,MERCHANT 23,-10.00,990.00\n"
       "12/24/2025,PAYROLL,500.00,1000.00\n",
       plain, "01/02/2006", "standard", false, false, {50000, -1000, -425}, 50000, 99000},
      // A card's balance of the amount owed, beside amounts signed as the
      // bank's: it rises with purchases.
      {"an Australian card export whose balance is the amount owed",
       "Date,Description,Amount,Balance\n2025-09-02,GROCER,-45.10,1245.10\n2025-09-05,PAYMENT,500.00,745.10\n"
       "2025-09-09,FUEL,-20.00,765.10\n",
       plain, "2006-01-02", "standard", false, false, {-4510, 50000, -2000}, -120000, -76510, "", std::nullopt,
       "read as the amount the card owes", true, "credit_card"},
      // A US card export in the bank's signs, its balance the amount owed,
      // made into an account from the file: a card's.
      {"a US card export made into the account the import proposes",
       "Date,Description,Amount,Balance\n12/01/2026,GROCER,-40.00,240.00\n12/02/2026,PAYMENT THANK YOU,100.00,140.00\n"
       "12/03/2026,HARDWARE,-25.50,165.50\n",
       plain, "01/02/2006", "standard", false, false, {-4000, 10000, -2550}, -20000, -16550, "", std::nullopt,
       "read as the amount the card owes", true, "credit_card", true},
      // The same shape on a current account: its amounts go the other way.
      {"an Australian current account export writing spending as positive",
       "Date,Description,Amount,Balance\n2025-09-02,GROCER,45.10,954.90\n2025-09-05,SALARY,-500.00,1454.90\n"
       "2025-09-09,FUEL,20.00,1434.90\n",
       plain, "2006-01-02", "standard", false, false, {-4510, 50000, -2000}, 100000, 143490, "", std::nullopt,
       "they are read the other way, as the balance goes"},
      // A file that writes no side at all: the first row's side is told by
      // the opening the file prints, and without it by nothing.
      {"an Indian export without sides that prints its opening",
       "Date,Narration,Amount,Balance\n01/07/2025,Opening Balance,,\"1,000.00\"\n02/07/2025,UPI COFFEE,4.25,995.75\n"
       "03/07/2025,NEFT SALARY,\"1,500.00\",\"2,495.75\"\n",
       map("Date", "Narration", "Amount", "Balance"), "02/01/2006", "standard", false, false, {-425, 150000}, 100000,
       249575},
      {"an Indian export without sides or its opening",
       "Date,Narration,Amount,Balance\n02/07/2025,UPI COFFEE,4.25,995.75\n03/07/2025,NEFT SALARY,\"1,500.00\",\"2,495.75\"\n",
       map("Date", "Narration", "Amount", "Balance"), "02/01/2006", "standard", false, false, {150000}, 0, 0,
       "row 2: whether 4.25 is money in or out cannot be told"},
      // What reads right stays so.
      {"an Irish export newest first with a charge and its reversal among other days",
       "Date,Details,Amount,Balance\n04/08/2025,SHOP,-20.00,1480.00\n03/08/2025,REVERSAL,50.00,1500.00\n"
       "03/08/2025,CHARGE,-50.00,1450.00\n02/08/2025,PAY,500.00,1500.00\n",
       map("Date", "Details", "Amount", "Balance"), "02/01/2006", "standard", false, false, {50000, -5000, 5000, -2000},
       100000, 148000},
      {"a South African export newest first with two equal rows a day",
       "Date,Description,Amount,Balance\n2025-07-03,COFFEE,-30.00,940.00\n2025-07-03,COFFEE,-30.00,970.00\n"
       "2025-07-02,PAY,500.00,1000.00\n",
       plain, "2006-01-02", "standard", false, false, {50000, -3000, -3000}, 50000, 94000},
      {"a UK export into an overdraft and out of it",
       "Date,Description,Amount,Balance\n2025-05-01,RENT,-800.00,-300.00\n2025-05-02,SALARY,1000.00,700.00\n", plain,
       "2006-01-02", "standard", false, false, {-80000, 100000}, 50000, 70000},
      {"a line typed into the account that the bank's file lacks",
       "Date,Description,Amount,Balance\n2025-11-01,PAY,500.00,1500.00\n2025-11-03,SHOP,-20.00,1480.00\n", plain,
       "2006-01-02", "standard", false, false, {50000, -2000}, 100000, 148000, "",
       seed::TransactionParams{.Date = "2025-11-02", .Cents = -3000, .Status = "cleared", .Payee = "CASH"}},
      // Each amount on the side the file gives it by its strongest evidence.
      {"a card export whose money in column is written negative",
       "Status,Date,Description,Debit,Credit\nCleared,2026-01-03,GROCER,45.10,\nCleared,2026-01-05,PAYMENT,,-500.00\n"
       "Cleared,2026-01-09,RETURN,,-25.99\nCleared,2026-01-12,FUEL,20.00,\n",
       with(map("Date", "Description", "", ""), [](ColumnMapping& m) { m.Debit = "Debit", m.Credit = "Credit"; }),
       "2006-01-02", "debit_credit", false, false, {-4510, 50000, 2599, -2000}, 0, 0, "", std::nullopt, "", false},
      {"credits alone marked, without a balance",
       "Date,Description,Amount\n2026-01-02,COFFEE,4.25\n2026-01-03,SALARY,500.00 CR\n2026-01-04,GROCER,45.10\n"
       "2026-01-05,RENT,\"1,200.00\"\n",
       map("Date", "Description", "Amount", ""), "2006-01-02", "standard", false, false, {-425, 50000, -4510, -120000},
       0, 0, "", std::nullopt, "", false},
      {"credits alone marked in a column of their own",
       "Date,Description,Amount,Type\n2026-01-02,COFFEE,4.25,\n2026-01-03,SALARY,500.00,CR\n2026-01-04,GROCER,45.10,\n",
       with(map("Date", "Description", "Amount", ""), [](ColumnMapping& m) { m.Side = "Type"; }), "2006-01-02",
       "standard", false, false, {-425, 50000, -4510}, 0, 0, "", std::nullopt, "", false},
      {"credits alone marked, beside a balance",
       "Date,Description,Amount,Balance\n2026-01-02,COFFEE,4.25,995.75\n2026-01-03,SALARY,500.00 CR,1495.75\n"
       "2026-01-04,GROCER,45.10,1450.65\n",
       plain, "2006-01-02", "standard", false, false, {-425, 50000, -4510}, 100000, 145065},
      {"amounts in the forms banks write them",
       "Date,Description,Amount,Balance\n2026-02-02,RENT,\"$(1,500.00)\",8500.00\n2026-02-03,COFFEE,4.25 Dr.,8495.75\n"
       "2026-02-04,BUS,4.25 D,8491.50\n2026-02-05,FEE,4.25DB,8487.25\n2026-02-06,SALARY,\"2,500.00+\",10987.25\n",
       plain, "2006-01-02", "standard", false, false, {-150000, -425, -425, -425, 250000}, 1000000, 1098725},
      {"a balance marked overdrawn",
       "Date,Description,Amount,Balance\n2026-03-02,RENT,-300.00,254.25 OD\n2026-03-03,SALARY,500.00,245.75\n", plain,
       "2006-01-02", "standard", false, false, {-30000, 50000}, 4575, 24575},
      // The balance rule's edges.
      {"one day whose balances fit two orders, beside a pending line",
       "Date,Description,Amount,Balance\n2026-04-02,SHOP,-10.00,100.00\n2026-04-02,REFUND,10.00,110.00\n"
       "2026-04-03,PENDING CAFE,-3.00,\n",
       plain, "2006-01-02", "standard", false, false, {-1000, 1000, -300}, 0, 0, "", std::nullopt,
       "the balances fit the day's rows in more than one order", false},
      {"a first day back where it began, listed credits first",
       "Date,Description,Amount,Balance\n2026-05-04,REFUND,10.00,100.00\n2026-05-04,SHOP,-10.00,90.00\n"
       "2026-05-05,COFFEE,-5.00,95.00\n2026-05-05,BUS,-3.00,92.00\n",
       plain, "2006-01-02", "standard", false, false, {-1000, 1000, -500, -300}, 10000, 9200},
      {"unsigned amounts a day's balance fits either way",
       "Date,Description,Amount,Balance\n2026-06-01,Opening balance,,500.00\n2026-06-02,ATM,20.00,\n"
       "2026-06-02,REFUND,20.00,500.00\n2026-06-03,SALARY,100.00,600.00\n",
       plain, "2006-01-02", "standard", false, false, {10000}, 0, 0,
       "row 3: whether 20.00 is money in or out cannot be told: the balances fit it either way"},
      {"a card's balance owed over two rows",
       "Date,Description,Amount,Balance\n2026-08-01,GROCER,-45.10,245.10\n2026-08-02,FUEL,-20.00,265.10\n", plain,
       "2006-01-02", "standard", false, false, {-4510, -2000}, -20000, -26510, "", std::nullopt,
       "read as the amount the card owes", true, "credit_card", true},
      {"amounts whose marks the balances' marks contradict",
       "Date,Description,Amount,Balance\n2026-09-01,SHOP,10.00 Dr,100.00 Cr\n2026-09-02,SHOP,10.00 Dr,110.00 Cr\n"
       "2026-09-03,SHOP,10.00 Dr,120.00 Cr\n",
       plain, "2006-01-02", "standard", false, false, {-1000}, 0, 0,
       "row 3: its mark and the balances disagree on which way it goes"},
  };
  this->svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
  // Each case on its own: a case that stops early leaves the others to run.
  auto run = [&](const Case& c) {
    s.CancelOpenImports(this->ctx_, book, user);  // what a case that stopped early left
    Uuid account;
    if (!c.made) {
      account = this->rows_->Account(book, {.Name = c.name, .Type = c.type});
      if (c.typed) this->rows_->Transaction(book, account, *c.typed);
    }
    CreateParams p;
    p.Filename = "statement.csv";
    p.CSVContent = c.csv;
    p.ColumnMapping = c.mapping;
    p.DateFormat = c.layout;
    p.AmountSignConvention = c.convention;
    p.InvertAmount = c.invert;
    sectionAnswers answers;
    if (c.made) {
      // The page's first pass proposes the account; the second makes it.
      const auto proposed = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
      ASSERT_EQ(proposed.size(), 1u) << c.name;
      EXPECT_EQ(proposed[0].SuggestedType, c.type) << c.name;
      answers.CreateAccounts = {{proposed[0].Reference, c.name, proposed[0].SuggestedType}};
    } else {
      answers.DefaultAccountID = account;
    }
    if (c.reversed) answers.Invert = {""};
    const auto got = s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
    ASSERT_EQ(got.size(), 1u) << c.name;
    ASSERT_TRUE(got[0].Account) << c.name;
    if (c.made) account = got[0].Account->ID;
    if (!c.note.empty()) EXPECT_THAT(got[0].Notes, ::testing::Contains(HasSubstr(c.note))) << c.name;
    if (!c.figures) {
      EXPECT_THAT(got[0].RowErrors, ::testing::IsEmpty()) << c.name;
      EXPECT_FALSE(got[0].StatementEndingBalanceCents) << c.name;
      EXPECT_FALSE(got[0].StatementStartingBalanceCents) << c.name;
      EXPECT_FALSE(got[0].BalanceCheck && got[0].BalanceCheck->Opening) << c.name;
    } else {
      ASSERT_TRUE(got[0].BalanceCheck) << c.name;
      const StatementCheck& check = *got[0].BalanceCheck;
      if (c.words.empty()) {
        EXPECT_THAT(got[0].RowErrors, ::testing::IsEmpty()) << c.name;
        EXPECT_EQ(got[0].StatementStartingBalanceCents, c.opening) << c.name;
        EXPECT_EQ(got[0].StatementEndingBalanceCents, c.closing) << c.name;
        ASSERT_TRUE(check.Opening) << c.name;
        EXPECT_EQ(check.Opening->AmountCents, c.opening) << c.name;
        this->svc_->transactions.SetInitialBalance(this->ctx_, book, account, check.Opening->Date,
                                                   check.Opening->AmountCents);
      } else {
        EXPECT_THAT(got[0].RowErrors, ::testing::Contains(HasSubstr(c.words))) << c.name;
        EXPECT_TRUE(check.RowsMissing) << c.name;
        EXPECT_FALSE(check.Opening) << c.name;
      }
    }
    const ReconcileOutcome done = this->acceptAsThePageDoes(got[0]);
    const auto lines = this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = " +
                                          Quoted(got[0].Batch->ID));
    EXPECT_EQ(lines, static_cast<int64_t>(c.lines.size())) << c.name;
    std::vector<int64_t> amounts;
    for (const auto& row : got[0].Staged.All()) amounts.push_back(row.AmountCents);
    EXPECT_EQ(amounts, c.lines) << c.name;
    // The register lists them as they happened: each row's running
    // balance is the one the bank printed beside it.
    const auto held = this->svc_->accounts.Get(this->ctx_, book, account);
    if (!c.typed) {
      std::vector<int64_t> listed;
      for (const auto& t : this->svc_->transactions.ListByAccount(this->ctx_, book, account)) {
        if (t.ID != held.InitialBalanceTransactionID) listed.push_back(t.AmountCents);
      }
      EXPECT_EQ(listed, c.lines) << c.name;
    }
    const int64_t balance = held.BalanceCents;
    const int64_t typed = c.typed ? c.typed->Cents : 0;
    // Lines after the statement's closing day count after it.
    int64_t after = c.opening - c.closing;
    for (const int64_t a : c.lines) after += a;
    if (!c.figures) {
      EXPECT_EQ(done.Reason, "no_balances") << c.name;
    } else if (c.words.empty() && typed != 0) {
      EXPECT_EQ(done.Reason, "account_differs") << c.name;
      EXPECT_EQ(done.DeltaCents, -typed) << c.name;
      EXPECT_EQ(balance, c.closing + typed) << c.name;
    } else if (c.words.empty()) {
      EXPECT_EQ(done.State, "reconciled") << c.name << ": " << done.Reason;
      EXPECT_EQ(balance, c.closing + after) << c.name;
    } else {
      EXPECT_EQ(done.Reason, "rows_missing") << c.name;
    }
  };
  for (const auto& c : cases) run(c);

}

// The reconciliation as a commit reaches it, but the database fails at one
// of its calls.
class failingReconciler final : public reconciler {
 public:
  // Fails `times` times at `at` (every time when negative), with `code`.
  failingReconciler(reconciler& inner, std::string at, const platform::ErrorCode& code = db::ErrUnreachable,
                    int times = -1)
      : inner_(inner), at_(std::move(at)), code_(code), times_(times) {}
  void Delete(const platform::Context& ctx, Uuid book, Uuid id) override {
    fail("Delete");
    inner_.Delete(ctx, book, id);
  }
  reconciliation::Result Get(const platform::Context& ctx, Uuid book, Uuid id) override {
    return inner_.Get(ctx, book, id);
  }
  reconciliation::Reconciliation Finish(const platform::Context& ctx, Uuid book, Uuid id,
                                        const std::vector<Uuid>& transactions) override {
    fail("Finish");
    return inner_.Finish(ctx, book, id, transactions);
  }
  std::vector<reconciliation::Reconciliation> ListByAccount(const platform::Context& ctx, Uuid book,
                                                            Uuid account) override {
    fail("ListByAccount");
    return inner_.ListByAccount(ctx, book, account);
  }
  reconciliation::Result Start(const platform::Context& ctx, Uuid book, Uuid account, Uuid user,
                               const reconciliation::StartParams& p) override {
    fail("Start");
    return inner_.Start(ctx, book, account, user, p);
  }
  std::vector<reconciliation::Candidate> ListCandidates(const platform::Context& ctx, Uuid book, Uuid account,
                                                        const std::string& date) override {
    return inner_.ListCandidates(ctx, book, account, date);
  }
  reconciliation::PostedLines PostedThrough(const platform::Context& ctx, Uuid book, Uuid account,
                                            const std::string& date, Uuid exclude) override {
    return inner_.PostedThrough(ctx, book, account, date, exclude);
  }

 private:
  void fail(std::string_view call) {
    if (call != at_ || times_ == 0) return;
    if (times_ > 0) --times_;
    throw platform::Error(code_, "server closed the connection unexpectedly");
  }
  reconciler& inner_;
  std::string at_;
  const platform::ErrorCode& code_;
  int times_;
};

// A commit that moves the opening back and reconciles, with the database
// failing after its rows and the opening's move are written: nothing of it
// stays, and the same commit then goes through whole.
TYPED_TEST(ImportsServiceTest, ACommitTheDatabaseFailsMidwayLeavesNothingAndGoesThroughAfter) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  this->svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
  const std::string ref = "bank:9:500";
  const auto feb = s.CreateAccountsFromOFX(this->ctx_, book, user, "feb.qfx", testing::MonthOFX("500", false),
                                           sectionAnswers{.CreateAccounts = {{ref, "", ""}}});
  ASSERT_EQ(feb.size(), 1u);
  ASSERT_EQ(this->acceptAsThePageDoes(feb[0]).State, "reconciled");
  const Uuid account = feb[0].Account->ID;
  const auto jan = s.CreateAccountsFromOFX(this->ctx_, book, user, "jan.qfx", testing::MonthOFX("500", true),
                                           sectionAnswers{.Assignments = {{ref, account}}});
  ASSERT_EQ(jan.size(), 1u);
  ASSERT_TRUE(jan[0].BalanceCheck && jan[0].BalanceCheck->Opening && jan[0].BalanceCheck->Opening->Moves);
  const Uuid batch = jan[0].Batch->ID;
  const StatementFigures figures{jan[0].StatementStartDate, jan[0].StatementDate, jan[0].StatementStartingBalanceCents,
                                 jan[0].StatementEndingBalanceCents};
  const Acceptor by{book, this->book_.HouseholdID, user};
  auto opening = [&] {
    const auto a = this->svc_->accounts.Get(this->ctx_, book, account);
    const auto t = this->svc_->transactions.Get(this->ctx_, book, a.InitialBalanceTransactionID.value());
    return t.Date.String() + " " + std::to_string(t.AmountCents);
  };

  const CommitTogether together = OneTransactionOn(this->svc_->database, this->svc_->envelopes, &this->svc_->rules);
  for (const std::string at : {"ListByAccount", "Start", "Finish"}) {
    s.UseReconciliation(
        ReconcilerOf(this->svc_->reconciliation), [](const platform::Context&, Uuid, Uuid) { return true; },
        [&](const platform::Context& ctx, const std::function<void(commitParts&)>& fn) {
          together(ctx, [&](commitParts& p) {
            failingReconciler failing(p.rec, at);
            commitParts cut{p.repo, p.accounts, p.transactions, failing};
            fn(cut);
          });
        });
    EXPECT_THAT([&] { s.CommitAndReconcile(this->ctx_, by, batch, figures); }, dbtest::ThrowsCode(db::ErrUnreachable))
        << at;
    EXPECT_EQ(s.Get(this->ctx_, book, batch).Batch.Status, kStatusPending) << at;
    EXPECT_EQ(this->imported(), 2) << at << ": January's rows stayed";
    EXPECT_EQ(opening(), "2024-02-02 200000") << at;
    EXPECT_EQ(this->svc_->reconciliation.ListByAccount(this->ctx_, book, account).size(), 1u) << at;
  }

  this->svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
  const auto done = s.CommitAndReconcile(this->ctx_, by, batch, figures);
  EXPECT_EQ(done.Reconciliation->State, "reconciled");
  EXPECT_EQ(this->imported(), 4);
  EXPECT_EQ(opening(), "2024-01-04 110000");
  EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, account).BalanceCents, 170000);
  EXPECT_EQ(this->svc_->reconciliation.ListByAccount(this->ctx_, book, account).size(), 2u);
}

// The bank issues a reconciled day again, and the rules refuse the day's new
// reconciliation once the old one is out of its way: the day is reconciled
// again as it was, and the corrected statement's lines stay committed.
TYPED_TEST(ImportsServiceTest, ADayIssuedAgainThatCannotBeReconciledAnewKeepsItsReconciliation) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  auto ofx = [](const std::string& lines, const std::string& closing) {
    return "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>4242</BANKACCTFROM>"
           "<BANKTRANLIST>" +
           lines + "</BANKTRANLIST><LEDGERBAL><BALAMT>" + closing +
           "<DTASOF>20240131</LEDGERBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  };
  const std::string jan =
      "<STMTTRN><DTPOSTED>20240105<TRNAMT>-100.00<FITID>j1<NAME>SHOP 1</STMTTRN>"
      "<STMTTRN><DTPOSTED>20240120<TRNAMT>1000.00<FITID>j2<NAME>SHOP 2</STMTTRN>";
  const std::string fee = "<STMTTRN><DTPOSTED>20240130<TRNAMT>-5.00<FITID>j3<NAME>LATE FEE</STMTTRN>";
  const auto first = s.CreateAccountsFromOFX(this->ctx_, book, user, "jan.qfx", ofx(jan, "2000.00"),
                                             sectionAnswers{.CreateAccounts = {{"bank:9:4242", "", ""}}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(this->acceptAsThePageDoes(first[0]).State, "reconciled");
  const Uuid account = first[0].Account->ID;
  const auto before = this->svc_->reconciliation.ListByAccount(this->ctx_, book, account);
  ASSERT_EQ(before.size(), 1u);
  const size_t ticked = this->svc_->reconciliation.Get(this->ctx_, book, before[0].ID).Candidates.size();

  const auto again =
      s.CreateAccountsFromOFX(this->ctx_, book, user, "jan-corrected.qfx", ofx(jan + fee, "1995.00"), sectionAnswers{});
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].Account->ID, account);
  const CommitTogether together = OneTransactionOn(this->svc_->database, this->svc_->envelopes, &this->svc_->rules);
  s.UseReconciliation(
      ReconcilerOf(this->svc_->reconciliation), [](const platform::Context&, Uuid, Uuid) { return true; },
      [&](const platform::Context& ctx, const std::function<void(commitParts&)>& fn) {
        together(ctx, [&](commitParts& p) {
          failingReconciler refusing(p.rec, "Finish", reconciliation::ErrOverlappingReconciliation, 1);
          commitParts cut{p.repo, p.accounts, p.transactions, refusing};
          fn(cut);
        });
      });
  const StatementFigures figures{again[0].StatementStartDate, again[0].StatementDate,
                                 again[0].StatementStartingBalanceCents, again[0].StatementEndingBalanceCents};
  const auto done =
      s.CommitAndReconcile(this->ctx_, Acceptor{book, this->book_.HouseholdID, user}, again[0].Batch->ID, figures);
  ASSERT_TRUE(done.Reconciliation);
  EXPECT_EQ(done.Reconciliation->Reason, "reconciled_differs");
  EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, account).BalanceCents, 199500);
  const auto after = this->svc_->reconciliation.ListByAccount(this->ctx_, book, account);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].CompletedAt.has_value());
  EXPECT_EQ(after[0].StatementDate, before[0].StatementDate);
  EXPECT_EQ(after[0].StatementEndingBalanceCents, 200000);
  EXPECT_EQ(this->svc_->reconciliation.Get(this->ctx_, book, after[0].ID).Candidates.size(), ticked);
}

// Sections of a CSV file with references A and B.
std::vector<statementSection> twoSections() {
  std::vector<statementSection> out(2);
  for (size_t i = 0; i < 2; ++i) {
    out[i].Reference = i == 0 ? "A" : "B";
    out[i].SourceType = "csv";
    out[i].HashExternalID = true;
    out[i].Rows = {Row("2024-03-01", -100 * static_cast<int64_t>(i + 1), "Shop")};
  }
  return out;
}

TYPED_TEST(ImportsServiceTest, TheDriverRefusesClashesBeforeItWritesAnything) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID;
  const Uuid known = this->rows_->Account(book, {.Name = "Known"});
  this->svc_->accounts.RecordSignature(this->ctx_, book, known, "csv", "", "B", "label", std::nullopt);

  // A is assigned to the account that B's signature names.
  sectionAnswers answers;
  answers.Assignments = {{"A", known}};
  answers.CreateAccounts = {{"B", "never made", ""}};
  try {
    s.stageSections(this->ctx_, book, this->book_.UserID, "csv", "f.csv", twoSections(), answers, nullptr);
    ADD_FAILURE() << "staged";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.Is(ErrSectionAccountConflict));
    EXPECT_EQ(e.Message(),
              "two accounts in this file cannot both be imported into the same account: A and B both resolve to Known");
  }
  // A's reference was not recorded on the account, so the next upload does
  // not send it there.
  EXPECT_THAT(this->svc_->accounts.FindAllBySignature(this->ctx_, book, "csv", "", "A"), ::testing::IsEmpty());
  EXPECT_THAT(s.OpenImports(this->ctx_, book, this->book_.UserID), ::testing::IsEmpty());

  // Two assignments to one account are refused first of all.
  answers.Assignments = {{"A", known}, {"B", known}};
  EXPECT_THAT(
      [&] { s.stageSections(this->ctx_, book, this->book_.UserID, "csv", "f.csv", twoSections(), answers, nullptr); },
      dbtest::ThrowsCode(ErrSectionAccountConflict));

  // The default account takes the lone section left after the skips, and
  // records its reference.
  sectionAnswers lone;
  lone.Skip = {"B"};
  lone.DefaultAccountID = this->account_;
  auto got = s.stageSections(this->ctx_, book, this->book_.UserID, "csv", "f.csv", twoSections(), lone, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Defaulted);
  EXPECT_EQ(got[0].Account->ID, this->account_);
  EXPECT_EQ(s.Get(this->ctx_, book, got[0].Batch->ID).Staged[0].ExternalID,
            computeExternalID(this->account_, At("2024-03-01"), -100, "shop"));
  EXPECT_THAT(this->svc_->accounts.FindAllBySignature(this->ctx_, book, "csv", "", "A"), ::testing::SizeIs(1));
}

TYPED_TEST(ImportsServiceTest, AFailedUploadTakesBackTheAccountsAndBatchesItMade) {
  auto& s = this->imports();
  auto& accounts = this->svc_->accounts;
  const Uuid book = this->book_.ID;
  const size_t before = accounts.List(this->ctx_, book).size();

  // Both sections get a new account; B's goes away again before its rows are
  // staged, so staging fails after A's batch was staged.
  unmatchedAccountCreator creator;
  creator.Describe = [](const statementSection& sec) { return std::make_pair("New " + sec.Reference, "checking"); };
  creator.Create = [&](const platform::Context& c, const statementSection& sec, const std::string& name,
                       const std::string& type) {
    accounts::CreateParams p;
    p.Name = name;
    p.Type = type;
    auto account = createImportAccount(accounts, c, book, p, [&](const accounts::Account& made) {
      accounts.RecordSignature(c, book, made.ID, "csv", "", sec.Reference, "label", std::nullopt);
    });
    if (sec.Reference == "B") accounts.Delete(c, book, account.ID, account.Version);
    return std::make_pair(account, true);
  };
  sectionAnswers answers;
  answers.CreateAccounts = {{"A", "", ""}, {"B", "", ""}};
  EXPECT_THROW(s.stageSections(this->ctx_, book, this->book_.UserID, "csv", "f.csv", twoSections(), answers, &creator),
               platform::Error);
  EXPECT_EQ(accounts.List(this->ctx_, book).size(), before);
  EXPECT_THAT(accounts.FindAllBySignature(this->ctx_, book, "csv", "", "A"), ::testing::IsEmpty());
  EXPECT_THAT(s.OpenImports(this->ctx_, book, this->book_.UserID), ::testing::IsEmpty());

  // An account whose own set-up fails is removed at once.
  accounts::CreateParams p;
  p.Name = "Half made";
  p.Type = "checking";
  EXPECT_THROW(createImportAccount(accounts, this->ctx_, book, p,
                                   [](const accounts::Account&) { throw platform::Error::Plain("set-up failed"); }),
               platform::Error);
  EXPECT_EQ(accounts.List(this->ctx_, book).size(), before);
}

// An upload whose request has ended (its client gone) stops reading with the
// context's error: it is not answered as a file that could not be read, nor
// as one without a usable row. Both files take far more work than the
// reading does before its first check.
TYPED_TEST(ImportsServiceTest, AnUploadWhoseRequestHasEndedStopsReading) {
  auto& s = this->imports();
  const platform::Context gone = this->ctx_.WithCancel();
  gone.Cancel();
  std::string ofx = "OFXHEADER:100\n<OFX>";
  for (int i = 0; i < 20000; ++i) ofx += "<A>";
  EXPECT_THAT([&] { s.CreateAccountsFromOFX(gone, this->book_.ID, this->book_.UserID, "f.ofx", ofx, {}); },
              dbtest::ThrowsCode(platform::ErrCanceled));
  CreateParams csv;
  csv.Filename = "f.csv";
  csv.CSVContent = "Date,Payee,Amount\n";
  for (int i = 0; i < 20000; ++i) csv.CSVContent += "someday,Shop,-1.00\n";
  csv.ColumnMapping.Date = "Date";
  csv.ColumnMapping.Payee = "Payee";
  csv.ColumnMapping.Amount = "Amount";
  EXPECT_THAT([&] { s.CreateAccountsFromCSV(gone, this->book_.ID, this->book_.UserID, csv, {}); },
              dbtest::ThrowsCode(platform::ErrCanceled));
  EXPECT_THAT([&] { s.PreviewCSVProfile(gone, csv.CSVContent, csv.ColumnMapping, "2006-01-02", "standard"); },
              dbtest::ThrowsCode(platform::ErrCanceled));
}

TYPED_TEST(ImportsServiceTest, ACommitReconcilesTheAccountWhenTheFiguresAddUp) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID;
  bool settingOn = true;
  this->svc_->reconcileWith([&](const platform::Context&, Uuid, Uuid) { return settingOn; });
  const Acceptor by{book, Uuid::New(), this->book_.UserID};
  auto commit = [&](std::vector<stagingRow> rows, std::optional<StatementFigures> f) {
    auto staged = this->stage(rows);
    return *s.CommitAndReconcile(this->ctx_, by, staged.Batch.ID, f).Reconciliation;
  };
  auto figures = [](std::string date, std::optional<int64_t> start, int64_t end) {
    return StatementFigures{"", std::move(date), start, end};
  };

  auto first =
      commit({Row("2024-01-10", -300, "a", "1"), Row("2024-01-20", 1000, "b", "2")}, figures("2024-01-31", 0, 700));
  EXPECT_EQ(first.State, "reconciled");
  ASSERT_TRUE(first.ReconciliationID);
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM transactions WHERE status = 'reconciled'"), 2);

  // Each on a batch of one line of +1.00.
  struct Case {
    std::string name;
    std::optional<StatementFigures> figures;
    std::string reason;
    std::optional<int64_t> delta;
  } cases[] = {
      {"no figures", std::nullopt, "no_balances", {}},
      {"no closing balance", StatementFigures{"", "2024-02-28", 700, std::nullopt}, "no_balances", {}},
      // Opening 700 (January's closing) plus this line's 100 (the earlier
      // lines are not the statement's), 500 short of 1300.
      {"500 short", figures("2024-02-28", std::nullopt, 1300), "mismatch", 500},
      {"opening differs", figures("2024-02-28", 9000, 9000), "opening_mismatch", -8300},
  };
  int day = 10;
  for (const auto& c : cases) {
    const auto got = commit({Row(fmt::format("2024-02-{:02}", day++), 100, "c", c.name)}, c.figures);
    EXPECT_EQ(got.State, "offered") << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.DeltaCents, c.delta) << c.name;
  }
  // The refused reconciliations left nothing behind.
  EXPECT_EQ(this->rows_->Count("SELECT COUNT(*) FROM reconciliations"), 1);

  // An open reconciliation on the statement date overlaps.
  this->svc_->reconciliation.Start(this->ctx_, book, this->account_, this->book_.UserID,
                                   reconciliation::StartParams{"2024-03-31", "", 700, 700, ""});
  EXPECT_EQ(commit({Row("2024-03-05", 5, "d", "5")}, figures("2024-03-31", 700, 705)).Reason, "overlap");
  // The setting off: nothing is tried, unless that statement is reconciled already.
  settingOn = false;
  EXPECT_EQ(commit({Row("2024-04-05", 5, "e", "6")}, figures("2024-04-30", 700, 705)).Reason, "setting_off");
  // January sent again: its lines are the account's already.
  const auto already = commit({Row("2024-01-10", -300, "a", "1"), Row("2024-01-20", 1000, "b", "2")},
                              figures("2024-01-31", 0, 700));
  EXPECT_EQ(already.State, "already");
  EXPECT_EQ(already.ReconciliationID, first.ReconciliationID);
  // With a line more, the day's reconciliation no longer holds for the account.
  const auto moved = commit({Row("2024-01-05", 5, "f", "7")}, figures("2024-01-31", 0, 700));
  EXPECT_EQ(moved.Reason, "account_differs");
  EXPECT_EQ(moved.DeltaCents, -5);
  // Without the reconciliation wired in, every commit is blocked.
  s.UseReconciliation(nullptr, nullptr, nullptr);
  EXPECT_EQ(commit({Row("2024-05-05", 5, "g", "8")}, figures("2024-05-31", 0, 5)).Reason, "blocked");
}

#if defined(ZORV_ASAN)
// How far the live heap of the process rises above where it stood when the
// meter was made, followed on every allocation and release through the
// address sanitizer's allocator.
class heapMeter {
 public:
  heapMeter() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    EXPECT_TRUE(installed);
    live_ = 0;
    peak_ = 0;
    on_ = true;
  }
  ~heapMeter() { on_ = false; }
  heapMeter(const heapMeter&) = delete;
  heapMeter& operator=(const heapMeter&) = delete;

  [[nodiscard]] int64_t Peak() const { return peak_; }

 private:
  static void onMalloc(const volatile void*, size_t n) {
    if (!on_) return;
    const int64_t now = live_ += static_cast<int64_t>(n);
    int64_t peak = peak_;
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  static void onFree(const volatile void* p) {
    if (on_) live_ -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
  }

  static inline std::atomic<bool> on_{false};
  static inline std::atomic<int64_t> live_{0};
  static inline std::atomic<int64_t> peak_{0};
};
#endif

// Reading a CSV file holds a small multiple of it however its lines are
// shaped: a line of many empty fields is refused at the limit on fields,
// lines just under it are not held by the dozen, and a file of short
// unreadable lines does not keep a message for each.
TEST(CSVReadingHeapTest, WideLinesTakeASmallMultipleOfTheirFile) {
#if !defined(ZORV_ASAN)
  GTEST_SKIP() << "the heap is followed through the address sanitizer's allocator";
#else
  std::string under = "Date,Payee,Amount\n";
  for (int i = 0; i < 60; ++i) under += "2024-03-01,Shop,-1" + std::string(kCSVMaxFields - 3, ',') + "\n";
  ColumnMapping m;
  m.Date = "Date";
  m.Payee = "Payee";
  m.Amount = "Amount";
  std::string unreadable = "Date,Payee,Amount\n";
  for (int i = 0; i < 100'000; ++i) unreadable += "x\n";
  for (const std::string& csv : {std::string(2'000'000, ','), "Date,Payee,Amount\n" + std::string(2'000'000, ','), under,
                                 unreadable}) {
    int64_t peak = 0;
    size_t rows = 0;
    {
      heapMeter heap;
      readWork work;
      try {
        rows += sniffCSV(work, csv).rows.value_or(std::vector<std::vector<std::string>>{}).size();
      } catch (const platform::Error&) {
      }
      try {
        rows += parseCSV(work, csv, m, "2006-01-02", "standard", false).rows.size();
      } catch (const platform::Error&) {
      }
      peak = heap.Peak();
    }
    EXPECT_LT(peak, 4 * static_cast<int64_t>(csv.size()) + (4 << 20)) << csv.size() << " bytes, " << rows << " rows";
  }
#endif
}

// The heap an upload takes, from reading the file to the last byte of its
// answer, stays within a small multiple of the file. It is followed
// allocation by allocation, so the figure does not depend on the machine.
TYPED_TEST(ImportsServiceTest, AnUploadTakesASmallMultipleOfItsFile) {
#if !defined(ZORV_ASAN)
  GTEST_SKIP() << "the heap is followed through the address sanitizer's allocator";
#else
  constexpr int kRows = 30000;
  CreateParams p;
  p.Filename = "big.csv";
  p.ColumnMapping.Date = "Date";
  p.ColumnMapping.Payee = "Description";
  p.ColumnMapping.Amount = "Amount";
  p.CSVContent = "Date,Description,Amount\n";
  for (int i = 0; i < kRows; ++i) {
    p.CSVContent +=
        fmt::format("2024-{:02}-{:02},Shop {:03},-{}.{:02}\n", i % 12 + 1, i % 28 + 1, i % 50, i % 90, i % 100);
  }
  const auto fileSize = static_cast<int64_t>(p.CSVContent.size());
  sectionAnswers answers;
  answers.DefaultAccountID = this->account_;
  size_t staged = 0, written = 0;
  int64_t peak = 0;
  {
    heapMeter heap;
    {
      auto results =
          this->imports().CreateAccountsFromCSV(this->ctx_, this->book_.ID, this->book_.UserID, std::move(p), answers);
      staged = results.at(0).Staged.size();
      platform::json::Writer out([&](std::string_view piece) { written += piece.size(); });
      out.Value(results);
      out.Flush();
    }
    peak = heap.Peak();
  }
  EXPECT_EQ(staged, size_t{kRows});
  EXPECT_GT(written, size_t{kRows} * 200);  // every row is in the answer
  // Besides, SQLite keeps up to 16 MiB of pages for a bulk write, whatever
  // the size of the file.
  constexpr int64_t kEngineCache = 16 << 20;
  EXPECT_LT(peak, 12 * fileSize + kEngineCache) << "the file: " << fileSize << " bytes";
#endif
}

// A column name two columns share: the amount's side column is the one
// beside the amount; any other shared name is refused by name, never read
// from the last column of that name.
TYPED_TEST(ImportsServiceTest, AColumnNameTwoColumnsShareIsReadWhereItBelongsOrRefused) {
  auto& s = this->imports();
  const Uuid book = this->book_.ID, user = this->book_.UserID;
  this->svc_->reconcileWith([](const platform::Context&, Uuid, Uuid) { return true; });
  auto read = [&](const std::string& name, const std::string& csv, const ColumnMapping& m) {
    CreateParams p;
    p.Filename = "statement.csv";
    p.CSVContent = csv;
    p.ColumnMapping = m;
    p.DateFormat = "02/01/2006";
    sectionAnswers answers;
    answers.DefaultAccountID = this->rows_->Account(book, {.Name = name});
    return s.CreateAccountsFromCSV(this->ctx_, book, user, p, answers);
  };
  ColumnMapping sided;
  sided.Date = "Date";
  sided.Payee = "Description";
  sided.Amount = "Amount";
  sided.Side = "Dr / Cr";
  sided.Balance = "Balance";
  // The amount's own mark beside it, the balance's (CR on every row) last;
  // the bank opened at 1,00,000.00.
  const std::string rows =
      "01/07/2025,ATM WDL,\"1,000.00\",DR,\"99,000.00\",CR\n"
      "02/07/2025,NEFT SALARY,\"50,000.00\",CR,\"1,49,000.00\",CR\n"
      "03/07/2025,UPI GROCER,\"2,500.00\",DR,\"1,46,500.00\",CR\n"
      "04/07/2025,RENT,\"25,000.00\",DR,\"1,21,500.00\",CR\n"
      "05/07/2025,CARD BILL,\"10,000.00\",DR,\"1,11,500.00\",CR\n";
  const auto got = read("sides", "Date,Description,Amount,Dr / Cr,Balance,Dr / Cr\n" + rows, sided);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].RowErrors, ::testing::IsEmpty());
  std::vector<int64_t> amounts;
  for (const auto& row : got[0].Staged.All()) amounts.push_back(row.AmountCents);
  EXPECT_EQ(amounts, (std::vector<int64_t>{-100000, 5000000, -250000, -2500000, -1000000}));
  ASSERT_TRUE(got[0].BalanceCheck && got[0].BalanceCheck->Opening);
  EXPECT_EQ(got[0].BalanceCheck->Opening->AmountCents, 10000000);
  this->svc_->transactions.SetInitialBalance(this->ctx_, book, got[0].Account->ID, got[0].BalanceCheck->Opening->Date,
                                             got[0].BalanceCheck->Opening->AmountCents);
  EXPECT_EQ(this->acceptAsThePageDoes(got[0]).State, "reconciled");
  EXPECT_EQ(this->svc_->accounts.Get(this->ctx_, book, got[0].Account->ID).BalanceCents, 11150000);

  struct Refused {
    std::string name, csv;
    ColumnMapping mapping;
    std::string words;
  };
  ColumnMapping byValues;  // a first line of values, taken as names
  byValues.Date = "01/03/2025";
  byValues.Payee = "OPENING DEPOSIT";
  byValues.Amount = "1000.00";
  byValues.Balance = "1000.00";
  // A row whose side is left empty beside marks of both sides, with no
  // balance to tell it: listed, not staged. Beside marks of one side only
  // it is the other side.
  ColumnMapping unbalanced = sided;
  unbalanced.Balance = "";
  const auto blank = read("blank",
                          "Date,Description,Amount,Dr / Cr\n01/07/2025,ATM WDL,5.00,DR\n02/07/2025,UPI GROCER,7.00,\n"
                          "03/07/2025,SALARY,9.00,CR\n",
                          unbalanced);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].Staged.size(), 2u);
  EXPECT_THAT(blank[0].RowErrors, ::testing::ElementsAre(HasSubstr("row 3: whether \"7.00\" is money in or out cannot be told")));
  (void)this->acceptAsThePageDoes(blank[0]);

  // The mark may stand before the amount too.
  const auto before = read("before", "Date,Description,Dr / Cr,Amount,Balance,Dr / Cr\n01/07/2025,ATM WDL,DR,5.00,95.00,CR\n", sided);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Staged.All().at(0).AmountCents, -500);
  (void)this->acceptAsThePageDoes(before[0]);

  const std::vector<Refused> refused = {
      {"a side name shared by columns, neither beside the amount",
       "Date,Dr / Cr,Description,Amount,Balance,Dr / Cr\n01/07/2025,DR,ATM WDL,5.00,95.00,CR\n", sided,
       "side column \"Dr / Cr\" names 2 columns of the CSV headers"},
      {"a header-less file whose first amount equals its balance, mapped by the first line's values",
       "01/03/2025,1000.00,OPENING DEPOSIT,1000.00\n02/03/2025,-4.25,COFFEE,995.75\n", byValues,
       "amount column \"1000.00\" names 2 columns of the CSV headers; the file's first line reads as a transaction"},
  };
  for (const auto& c : refused) {
    try {
      (void)read(c.name, c.csv, c.mapping);
      ADD_FAILURE() << c.name << ": read";
    } catch (const platform::Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidMapping)) << c.name << ": " << e.Message();
      EXPECT_THAT(e.Message(), HasSubstr(c.words)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::imports
