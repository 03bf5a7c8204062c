// The pairing of the transfer scan, apart from any storage: tables of rows
// and the pairs each scan makes of them.

#include "internal/transactions/transferscan.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace zorv::transactions {
namespace {

// A row of account 'a', 'b' or 'c' in March 2024, known by its name; ids
// ascend with the name.
struct R {
  std::string name;
  char account;
  int day;
  int64_t amount;
};

Uuid idOf(const std::string& name) {
  std::string hex;
  for (char c : name) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  hex.resize(12, '0');
  return *Uuid::Parse("00000000-0000-4000-8000-" + hex);
}

std::vector<transferScanRow> rowsOf(const std::vector<R>& rs) {
  std::vector<transferScanRow> out;
  for (const auto& r : rs) {
    Uuid account = *Uuid::Parse(std::string("00000000-0000-4000-a000-00000000000") + r.account);
    out.push_back({idOf(r.name), account, std::string(1, r.account), Date::FromYMD(2024, 3, r.day), r.name, r.amount});
  }
  return out;
}

// (source, partner, days) of each pair, by name.
using Pair = std::tuple<std::string, std::string, int32_t>;
std::vector<Pair> named(const std::vector<TransferCandidate>& pairs) {
  std::vector<Pair> out;
  for (const auto& p : pairs) out.emplace_back(p.Source.Payee, p.Partner.Payee, p.DaysApart);
  return out;
}

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();

struct Case {
  std::string what;
  std::vector<R> sources;
  std::vector<R> others;
  std::vector<Pair> want;
};

// The account scan: sources of the scanned account in date order, candidates
// of the other accounts; each source in turn takes its nearest candidate.
TEST(MatchTransferCandidates, PairsEachSourceWithItsNearestUnclaimedCandidate) {
  const Case cases[] = {
      {"three days apart pair", {{"s", 'a', 10, -5000}}, {{"p", 'b', 13, 5000}}, {{"s", "p", 3}}},
      {"four days apart do not", {{"s", 'a', 10, -5000}}, {{"p", 'b', 14, 5000}}, {}},
      {"the same sign does not pair", {{"s", 'a', 10, -5000}}, {{"p", 'b', 10, -5000}}, {}},
      {"a cent apart does not pair", {{"s", 'a', 10, 5000}}, {{"p", 'b', 10, -4999}}, {}},
      {"the same account never pairs", {{"s", 'a', 10, -5000}}, {{"p", 'a', 10, 5000}}, {}},
      {"the lowest amount has no opposite", {{"s", 'a', 10, kLowest}}, {{"p", 'b', 10, kLowest}}, {}},
      {"the 8th wins over the 12th for a source on the 10th",
       {{"s", 'a', 10, -700}},
       {{"p8", 'b', 8, 700}, {"p12", 'c', 12, 700}},
       {{"s", "p8", 2}}},
      {"a nearer candidate wins over an earlier one",
       {{"s", 'a', 10, -700}},
       {{"p7", 'b', 7, 700}, {"p11", 'b', 11, 700}},
       {{"s", "p11", 1}}},
      {"the earlier source takes a candidate a later one is nearer to",
       {{"s1", 'a', 9, -700}, {"s2", 'a', 12, -700}},
       {{"p", 'b', 12, 700}},
       {{"s1", "p", 3}}},
      {"pairs come by days apart, equal distances in source order",
       {{"s1", 'a', 1, -100}, {"s2", 'a', 5, -200}, {"s3", 'a', 9, -300}},
       {{"p1", 'b', 3, 100}, {"p2", 'b', 5, 200}, {"p3", 'c', 11, 300}},
       {{"s2", "p2", 0}, {"s1", "p1", 2}, {"s3", "p3", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named(matchTransferCandidates(rowsOf(c.sources), rowsOf(c.others))), c.want) << c.what;
  }
}

// The list scan: every pair at once, nearest first; a selected transaction
// can be the partner of another selected one.
TEST(MatchTransferPairs, TakesTheNearestPairsFirst) {
  const Case cases[] = {
      {"three days apart pair", {{"s", 'a', 10, -5000}}, {{"p", 'b', 13, 5000}}, {{"s", "p", 3}}},
      {"four days apart do not", {{"s", 'a', 10, -5000}}, {{"p", 'b', 14, 5000}}, {}},
      {"a partner in the source's own account is no partner", {{"s", 'a', 10, -5000}}, {{"p", 'a', 10, 5000}}, {}},
      {"the lowest amount has no opposite", {{"s", 'a', 10, kLowest}}, {{"p", 'b', 10, kLowest}}, {}},
      {"the nearer source takes the partner, the other finds another",
       {{"s1", 'a', 9, -700}, {"s2", 'a', 10, -700}},
       {{"x", 'b', 10, 700}, {"y", 'b', 7, 700}},
       {{"s2", "x", 0}, {"s1", "y", 2}}},
      {"both legs selected make one pair, the earlier leg as source",
       {{"s1", 'a', 10, -700}, {"s2", 'b', 11, 700}},
       {{"s2", 'b', 11, 700}, {"s1", 'a', 10, -700}},
       {{"s1", "s2", 1}}},
      {"equal distances go by the source's date, then its id",
       {{"s2", 'a', 10, -100}, {"s1", 'a', 10, -200}, {"s0", 'a', 12, -300}},
       {{"p1", 'b', 11, 100}, {"p2", 'b', 11, 200}, {"p3", 'b', 13, 300}},
       {{"s1", "p2", 1}, {"s2", "p1", 1}, {"s0", "p3", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named(matchTransferPairs(rowsOf(c.sources), rowsOf(c.others))), c.want) << c.what;
  }
}

// The pairings as their rules state them, the plain way: each source walks
// every candidate of the table, and the list scan holds every possible pair
// before it takes any.
std::vector<TransferCandidate> eachSourceInTurn(const std::vector<transferScanRow>& sources,
                                                const std::vector<transferScanRow>& candidates) {
  std::unordered_set<Uuid> claimed;
  std::vector<TransferCandidate> out;
  for (const auto& s : sources) {
    const transferScanRow* best = nullptr;
    int32_t bestDays = 0;
    for (const auto& c : candidates) {
      if (!oppositeAmounts(s.AmountCents, c.AmountCents) || c.AccountID == s.AccountID || claimed.contains(c.ID))
        continue;
      const int32_t days = daysBetween(s.Date, c.Date);
      if (days <= kTransferScanWindowDays && (!best || days < bestDays)) best = &c, bestDays = days;
    }
    if (!best) continue;
    claimed.insert(best->ID);
    out.push_back({s.leg(), best->leg(), bestDays});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.DaysApart < b.DaysApart; });
  return out;
}

std::vector<TransferCandidate> everyPairNearestFirst(const std::vector<transferScanRow>& sources,
                                                     const std::vector<transferScanRow>& partners) {
  struct edge {
    const transferScanRow* s;
    const transferScanRow* p;
    int32_t days;
  };
  std::vector<edge> edges;
  for (const auto& s : sources) {
    for (const auto& p : partners) {
      const int32_t days = daysBetween(s.Date, p.Date);
      if (oppositeAmounts(s.AmountCents, p.AmountCents) && p.AccountID != s.AccountID && p.ID != s.ID &&
          days <= kTransferScanWindowDays)
        edges.push_back({&s, &p, days});
    }
  }
  std::stable_sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) {
    return std::tie(a.days, a.s->Date, a.s->ID, a.p->Date, a.p->ID) <
           std::tie(b.days, b.s->Date, b.s->ID, b.p->Date, b.p->ID);
  });
  std::unordered_set<Uuid> claimed;
  std::vector<TransferCandidate> out;
  for (const auto& e : edges) {
    if (claimed.contains(e.s->ID) || claimed.contains(e.p->ID)) continue;
    claimed.insert(e.s->ID);
    claimed.insert(e.p->ID);
    out.push_back({e.s->leg(), e.p->leg(), e.days});
  }
  return out;
}

// Crowded random tables: three accounts, three amounts each way, ten days,
// random ids, the lists in random order and sharing rows, so that nearly
// every row could pair with several and ties of every kind occur.
TEST(TransferScanPairing, AgreesWithThePlainRulesOnCrowdedTables) {
  std::mt19937 rng(20240510);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    std::vector<transferScanRow> pool;
    const int n = 1 + pick(40);
    for (int i = 0; i < n; ++i) {
      const std::string name = "r" + std::to_string(i);
      const Uuid account = *Uuid::Parse(std::string("00000000-0000-4000-a000-00000000000") + "abc"[pick(3)]);
      const int64_t amount = (pick(2) == 0 ? -1 : 1) * (1 + pick(3));
      const Uuid id = *Uuid::Parse(fmt::format("{:08x}-0000-4000-8000-{:012x}", rng(), i));
      pool.push_back({id, account, "", Date::FromYMD(2024, 3, 1 + pick(10)), name, amount});
    }
    std::vector<transferScanRow> sources, others;
    for (const auto& r : pool) {
      if (pick(2) == 0) sources.push_back(r);
      if (pick(3) != 0) others.push_back(r);
    }
    std::shuffle(sources.begin(), sources.end(), rng);
    std::shuffle(others.begin(), others.end(), rng);
    ASSERT_EQ(named(matchTransferPairs(sources, others)), named(everyPairNearestFirst(sources, others)))
        << "round " << round;
    ASSERT_EQ(named(matchTransferCandidates(sources, others)), named(eachSourceInTurn(sources, others)))
        << "round " << round;
  }
}

}  // namespace
}  // namespace zorv::transactions
