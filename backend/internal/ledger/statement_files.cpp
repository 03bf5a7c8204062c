/*
 * Makes up dated statement lines for a fixed table of accounts from one seeded generator and
 * renders them as CSV text. HouseholdStatements walks the table, draws a day, a payee and an
 * amount for each line, sorts an account's lines by day, then writes them both as CSV rows and as
 * StatementLine records. The accounts share the generator, so the order and number of draws are
 * part of the result: one more draw early on changes what follows it.
 */
#include "internal/ledger/statement_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace zorv::ledger {
namespace {

namespace chr = std::chrono;

std::string DayText(chr::sys_days day) {
  const chr::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The sign is written apart from the digits, since -5 / 100 is 0 and would lose it: -5 gives
// "-0.05" and -1234 gives "-12.34".
std::string Money(int64_t cents) {
  const int64_t whole = cents < 0 ? -cents : cents;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(whole / 100),
                static_cast<long long>(whole % 100));
  return buf;
}

// About 300 shop names: each kind of shop in several places.
std::vector<std::string> Payees() {
  static const char* const kinds[] = {"Grocer",   "Cafe",    "Fuel",     "Pharmacy", "Bookshop", "Hardware",
                                      "Diner",    "Bakery",  "Butcher",  "Florist",  "Cinema",   "Chemist",
                                      "Deli",     "Garage",  "Tailor",   "Toy Shop", "Market",   "Pet Shop",
                                      "Newsagent", "Laundry", "Pizzeria", "Noodle Bar", "Barber",   "Optician",
                                      "Gym",      "Taxi",    "Stationer", "Framer",  "Wine Shop", "Bike Shop"};
  static const char* const places[] = {"Northgate", "Riverside", "Old Town", "Hillcrest", "Station Road",
                                       "Harbour",   "Park Lane", "Market Sq", "Westfield", "Elm Street"};
  // 30 kinds in 10 places make 300 names, all kinds of one place first. Lines pick names by index,
  // so reordering either list changes the files of a seed.
  std::vector<std::string> out;
  for (const char* place : places) {
    for (const char* kind : kinds) out.push_back(std::string(kind) + " " + place);
  }
  return out;
}

// How each account's lines look: its share of deposits and their size, and
// the size of its spending.
struct Kind {
  const char* account;
  const char* type;
  int lines;
  double deposits;  // share of lines that are money in
  // Cents, both ends included and above zero; spending gets its minus sign when the line is made.
  int64_t inLo, inHi, outLo, outHi;
  const char* depositPayee;
};

constexpr Kind kKinds[] = {
    {"checking", "checking", 33'716, 0.08, 150'000, 420'000, 100, 40'000, "Employer Payroll"},
    {"visa", "credit_card", 35'119, 0.04, 20'000, 300'000, 100, 25'000, "Card Payment Thank You"},
    {"joint", "checking", 17'162, 0.10, 50'000, 200'000, 200, 30'000, "Household Transfer In"},
    {"cash", "cash", 9'831, 0.08, 2'000, 30'000, 50, 5'000, "Cash Withdrawal"},
    {"store", "credit_card", 7'572, 0.06, 5'000, 80'000, 300, 15'000, "Store Card Payment"},
    {"savings", "savings", 1'600, 0.70, 100, 200'000, 1'000, 150'000, "Interest Paid"},
};

}  // namespace

std::vector<StatementFile> HouseholdStatements(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  const std::vector<std::string> payees = Payees();
  const chr::sys_days first{chr::year{2016} / chr::January / 1};
  const chr::sys_days end{chr::year{2026} / chr::January / 1};
  // 3,653 days with the leap days of 2016, 2020 and 2024, so the last day drawn is 2025-12-31.
  const int64_t days = (end - first).count();

  std::vector<StatementFile> out;
  for (const Kind& k : kKinds) {
    StatementFile f;
    f.Account = k.account;
    f.Type = k.type;
    f.Filename = std::string(k.account) + ".csv";
    // Each account shops at its own favourites more often than elsewhere.
    std::vector<size_t> favourites;
    // Drawn with repeats: a shop drawn twice is simply visited more often.
    for (int i = 0; i < 40; ++i) favourites.push_back(static_cast<size_t>(uniform(0, payees.size() - 1)));
    std::vector<std::pair<int64_t, StatementLine>> dated;
    dated.reserve(k.lines);
    for (int i = 0; i < k.lines; ++i) {
      const int64_t day = uniform(0, days - 1);
      StatementLine l;
      l.Date = DayText(first + chr::days{day});
      if (chance(k.deposits)) {
        l.Payee = k.depositPayee;
        l.AmountCents = uniform(k.inLo, k.inHi);
      } else {
        l.Payee = chance(0.6) ? payees[favourites[uniform(0, favourites.size() - 1)]]
                              : payees[uniform(0, payees.size() - 1)];
        l.AmountCents = -uniform(k.outLo, k.outHi);
      }
      dated.emplace_back(day, std::move(l));
    }
    // Only the day is compared; a stable sort keeps lines of the same day in the order they were
    // drawn.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    f.CSV = "Date,Description,Amount\n";
    f.Lines.reserve(dated.size());
    for (auto& [day, l] : dated) {
      // Fields go in unquoted, which holds as long as no payee has a comma or a quote. The row is
      // written before the line is moved away below.
      f.CSV += l.Date + "," + l.Payee + "," + Money(l.AmountCents) + "\n";
      f.Lines.push_back(std::move(l));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace zorv::ledger
