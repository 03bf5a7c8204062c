// The pairing of the transfer scan, apart from any storage: tables of rows
// and the pairs each scan makes of them.

#include "internal/transactions/transferscan.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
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

}  // namespace
}  // namespace zorv::transactions
