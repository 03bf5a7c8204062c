#include "internal/imports/running_balance.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace zorv::imports {

stepFit fitStep(std::optional<__int128> from, __int128 amounts, int64_t last, __int128 to) {
  if (!from) return stepFit::kNoOpening;
  const __int128 step = to - *from;
  if (step == amounts) return stepFit::kMadeUp;
  if (last != 0 && step == amounts - 2 * static_cast<__int128>(last)) return stepFit::kOtherWay;
  return stepFit::kOff;
}

stepFit addsUp(std::optional<int64_t> opening, const std::vector<int64_t>& amounts, int64_t closing) {
  __int128 sum = 0;
  for (const int64_t a : amounts) sum += a;
  return fitStep(opening ? std::optional<__int128>(*opening) : std::nullopt, sum, 0, closing);
}

std::vector<stepFit> fitCheckpoints(std::optional<int64_t> opening, const std::vector<int64_t>& amounts,
                                    const std::vector<balanceCheckpoint>& checkpoints) {
  std::vector<stepFit> out;
  out.reserve(checkpoints.size());
  std::optional<__int128> from;
  if (opening) from = *opening;
  size_t row = 0;
  for (const auto& c : checkpoints) {
    __int128 sum = 0;
    int64_t last = 0;
    for (; row < c.rows && row < amounts.size(); ++row) sum += last = amounts[row];
    out.push_back(fitStep(from, sum, last, c.balance));
    from = c.balance;
  }
  return out;
}

namespace {

using cents = __int128;

// At most this many rows without a side in one step have their sides
// found by trying each choice; a step of more reads as the amounts go.
constexpr size_t kMostUnsided = 12;

bool fits(cents v) { return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max(); }

// The rows with their balances read one way (as printed, or turned).
struct sidedRows {
  const std::vector<balanceRow>& rows;
  std::vector<std::optional<cents>> balance;

  cents before(size_t i) const { return *balance[i] - rows[i].amount; }
  // Whether row b's balance steps from a's by b's amount (either way when b has no side).
  bool agree(size_t a, size_t b) const {
    if (!balance[a] || !balance[b]) return false;
    const auto fit = fitStep(*balance[a], rows[b].amount, rows[b].amount, *balance[b]);
    return fit == stepFit::kMadeUp || (!rows[b].sided && fit == stepFit::kOtherWay);
  }
  // Whether the day's rows (each with a balance and a side) step one from
  // the other in the order given, the first from `start` when known.
  bool chains(const std::vector<size_t>& day, std::optional<cents> start) const {
    for (size_t k = 0; k < day.size(); ++k) {
      const std::optional<cents> from = k == 0 ? start : balance[day[k - 1]];
      if (from && *from != before(day[k])) return false;
    }
    return true;
  }
  // An order of the day's rows (each with a balance and a side) under which
  // every balance steps from the one before by its row's amount, starting
  // from `start` when known: each row leads from the balance before it to
  // the one after, and the order walks every row once. The rows leaving a
  // balance are taken in the order given.
  std::optional<std::vector<size_t>> chain(const std::vector<size_t>& day, std::optional<cents> start) const {
    std::map<cents, std::pair<std::vector<size_t>, size_t>> leaving;  // the rows from a balance, the next one to take
    std::map<cents, int64_t> surplus;                                 // rows leaving a balance less rows reaching it
    for (const size_t i : day) {
      leaving[before(i)].first.push_back(i);
      ++surplus[before(i)];
      --surplus[*balance[i]];
    }
    cents from = before(day.front());
    if (start) {
      from = *start;
    } else {
      for (const auto& [b, n] : surplus) {
        if (n == 1) {
          from = b;
          break;
        }
      }
    }
    std::vector<size_t> walked;
    std::vector<std::pair<cents, std::optional<size_t>>> stack{{from, std::nullopt}};
    while (!stack.empty()) {
      const auto [at, by] = stack.back();
      auto it = leaving.find(at);
      if (it != leaving.end() && it->second.second < it->second.first.size()) {
        const size_t i = it->second.first[it->second.second++];
        stack.emplace_back(*balance[i], i);
        continue;
      }
      if (by) walked.push_back(*by);
      stack.pop_back();
    }
    std::reverse(walked.begin(), walked.end());
    if (walked.size() != day.size() || !chains(walked, from)) return std::nullopt;
    return walked;
  }
};

balanceReading readWith(const std::vector<balanceRow>& rows, std::optional<int64_t> printed, bool owed) {
  const size_t n = rows.size();
  sidedRows b{rows, std::vector<std::optional<cents>>(n)};
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].balance) b.balance[i] = owed ? -static_cast<cents>(*rows[i].balance) : *rows[i].balance;
  }
  balanceReading r;
  r.owed = owed;
  r.amounts.resize(n);
  for (size_t i = 0; i < n; ++i) r.amounts[i] = rows[i].amount;

  // By day; within a day as listed or the other way, whichever more
  // balances agree with (with as many, newest first when the file ends on
  // its oldest day).
  auto listed = [&](bool reversed) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      if (rows[x].day != rows[y].day) return rows[x].day < rows[y].day;
      return reversed ? y < x : x < y;
    });
    return order;
  };
  auto agreeing = [&](const std::vector<size_t>& order) {
    size_t count = 0;
    for (size_t k = 1; k < order.size(); ++k) count += b.agree(order[k - 1], order[k]) ? 1 : 0;
    return count;
  };
  std::vector<size_t> forward = listed(false), backward = listed(true);
  const size_t ahead = agreeing(forward), behind = agreeing(backward);
  const bool newestFirst = rows.back().day < rows.front().day;
  r.order = behind > ahead || (behind == ahead && newestFirst) ? std::move(backward) : std::move(forward);

  // A day whose rows all carry a balance and a side is put in an order its
  // balances step through, where one exists: from the balance the days
  // before end at, else from where its own rows start.
  // The balance before the rows, where the statement prints it.
  const std::optional<cents> opening =
      printed ? std::optional<cents>(owed ? -static_cast<cents>(*printed) : *printed) : std::nullopt;
  bool knowing = opening.has_value();  // a balance stands before: `known`
  cents known = opening.value_or(0);
  cents pending = 0;
  // The balance the day starting at `at` of `order` starts from, where its
  // rows (each with a balance and a side) tell one.
  auto nextStart = [&](const std::vector<size_t>& order, size_t at) -> std::optional<cents> {
    if (at >= n) return std::nullopt;
    std::map<cents, int64_t> surplus;
    for (size_t k = at; k < n && rows[order[k]].day == rows[order[at]].day; ++k) {
      const size_t i = order[k];
      if (!b.balance[i] || !rows[i].sided || !fits(b.before(i))) return std::nullopt;
      ++surplus[b.before(i)];
      --surplus[*b.balance[i]];
    }
    std::optional<cents> start;
    for (const auto& [v, count] : surplus) {
      if (count == 1 && start) return std::nullopt;
      if (count == 1) start = v;
    }
    return start;
  };
  size_t balancedDays = 0;
  bool wholeDays = true;  // every day with a balance has its every row with a balance and a side
  size_t balancedFrom = 0, balancedTo = 0;  // the last day with a balance
  for (size_t from = 0; from < n;) {
    size_t to = from;
    while (to < n && rows[r.order[to]].day == rows[r.order[from]].day) ++to;
    std::vector<size_t> day(r.order.begin() + static_cast<ptrdiff_t>(from),
                            r.order.begin() + static_cast<ptrdiff_t>(to));
    bool whole = true, any = false;
    for (const size_t i : day) {
      whole = whole && b.balance[i] && rows[i].sided && fits(b.before(i));
      any = any || b.balance[i];
    }
    if (any) {
      wholeDays = wholeDays && whole;
      ++balancedDays;
      balancedFrom = from;
      balancedTo = to;
    }
    if (whole) {
      const std::optional<cents> start = knowing ? std::optional<cents>(known + pending) : std::nullopt;
      if (!b.chains(day, start)) {
        auto got = b.chain(day, start);
        if (!got && start) got = b.chain(day, std::nullopt);  // a gap before the day, its rows in order
        if (got) std::copy(got->begin(), got->end(), r.order.begin() + static_cast<ptrdiff_t>(from));
      }
      // A first day that comes back to where it began chains from any of
      // its balances: the next day's start tells where it ends.
      if (!start && day.size() > 1) {
        std::copy(r.order.begin() + static_cast<ptrdiff_t>(from), r.order.begin() + static_cast<ptrdiff_t>(to),
                  day.begin());
        if (const auto ends = nextStart(r.order, to); ends && b.chains(day, std::nullopt) && *b.balance[day.back()] != *ends) {
          for (const size_t i : day) {
            const auto got = b.chain(day, b.before(i));
            if (got && *b.balance[got->back()] == *ends) {
              std::copy(got->begin(), got->end(), r.order.begin() + static_cast<ptrdiff_t>(from));
              break;
            }
          }
        }
      }
    }
    for (size_t k = from; k < to; ++k) {
      const size_t i = r.order[k];
      if (b.balance[i]) {
        knowing = true;
        known = *b.balance[i];
        pending = 0;
      } else {
        pending += rows[i].amount;
      }
    }
    from = to;
  }

  // The latest balance closes the statement, unless rows without one share
  // its day after it: then the last balance of a day before theirs.
  std::optional<size_t> closesAt;
  for (size_t k = n; k-- > 0;) {
    if (b.balance[r.order[k]]) {
      closesAt = k;
      break;
    }
  }
  if (closesAt && *closesAt + 1 < n) {
    const int64_t after = rows[r.order[*closesAt + 1]].day;
    for (;;) {
      const size_t k = *closesAt;
      const bool endsItsDay = rows[r.order[k]].day < after && rows[r.order[k + 1]].day != rows[r.order[k]].day;
      if (b.balance[r.order[k]] && endsItsDay) break;
      if (k == 0) {
        closesAt.reset();
        break;
      }
      closesAt = k - 1;
    }
  }
  if (!closesAt || !fits(*b.balance[r.order[*closesAt]])) return r;
  r.closes = r.order[*closesAt];
  r.closing = static_cast<int64_t>(*b.balance[*r.closes]);

  // A one-day file whose rows come back to the balance they began at fits
  // every turn of their order, each opening and closing at another
  // balance, unless it prints the one it opens at.
  // Rows without a balance on other days (a pending line) change none of it.
  const std::vector<size_t> balancedDay(r.order.begin() + static_cast<ptrdiff_t>(balancedFrom),
                                        r.order.begin() + static_cast<ptrdiff_t>(balancedTo));
  if (!opening && balancedDays == 1 && wholeDays && balancedDay.size() > 1 && b.chains(balancedDay, std::nullopt)) {
    cents sum = 0;
    for (const size_t i : balancedDay) sum += rows[i].amount;
    if (sum == 0) {
      for (const size_t i : balancedDay) {
        if (*b.balance[i] != r.closing) {
          r.closings = {r.closing, static_cast<int64_t>(*b.balance[i])};
          break;
        }
      }
    }
  }

  // The steps up to the closing balance.
  knowing = opening.has_value();
  known = opening.value_or(0);
  pending = 0;
  if (opening && fits(*opening)) r.opening = static_cast<int64_t>(*opening);
  std::vector<size_t> unsided;  // the rows of the step without a side
  for (size_t k = 0; k <= *closesAt; ++k) {
    const size_t i = r.order[k];
    int64_t& amount = r.amounts[i];
    if (!knowing && !rows[i].sided) r.untold.push_back(i);
    if (!rows[i].sided && amount != 0) unsided.push_back(i);
    if (!b.balance[i]) {
      pending += amount;
      continue;
    }
    const cents balance = *b.balance[i];
    if (!knowing) {
      if (const cents opening = balance - (pending + amount); fits(opening)) r.opening = static_cast<int64_t>(opening);
    } else {
      ++r.steps;
      if (balance == known && pending + amount == 0) ++r.stillSteps;
      const stepFit fit = fitStep(known, pending + amount, amount, balance);
      if (fit != stepFit::kMadeUp && unsided.size() > 1 && unsided.size() <= kMostUnsided) {
        // The sides of the step's unsided rows that make it up: one choice
        // is read, more are not told, none is a fault.
        const cents need = balance - known - (pending + amount);  // what turning some must take away
        std::optional<uint32_t> found;
        bool more = false;
        for (uint32_t turn = 1; turn < (1u << unsided.size()) && !more; ++turn) {
          cents taken = 0;
          for (size_t u = 0; u < unsided.size(); ++u) {
            if (turn & (1u << u)) taken -= 2 * static_cast<cents>(r.amounts[unsided[u]]);
          }
          if (taken != need) continue;
          more = found.has_value();
          found = turn;
        }
        if (more) {
          r.unsure.insert(r.unsure.end(), unsided.begin(), unsided.end());
        } else if (found) {
          for (size_t u = 0; u < unsided.size(); ++u) {
            if (*found & (1u << u)) {
              r.amounts[unsided[u]] = -r.amounts[unsided[u]];
              r.turned.push_back(unsided[u]);
            }
          }
        } else {
          r.faults.push_back(balanceFault{i, known, balance, pending + amount, fit});
        }
      } else if (fit != stepFit::kMadeUp && unsided.size() == 1 &&
                 fitStep(known, pending + amount, r.amounts[unsided[0]], balance) == stepFit::kOtherWay) {
        r.amounts[unsided[0]] = -r.amounts[unsided[0]];
        r.turned.push_back(unsided[0]);
      } else if (fit != stepFit::kMadeUp) {
        r.faults.push_back(balanceFault{i, known, balance, pending + amount, fit});
      }
    }
    unsided.clear();
    knowing = true;
    known = balance;
    pending = 0;
  }
  return r;
}

}  // namespace

balanceReading readBalances(const std::vector<balanceRow>& rows, std::optional<int64_t> opening) {
  if (rows.empty()) return {};
  balanceReading plain = readWith(rows, opening, false);
  // A card's balance column may be the amount it owes, rising with each
  // purchase the file writes as money out: where no step of two or more
  // goes by the amounts as printed, read turned, its balances step by them.
  // Balances with marks of their own are as marked; steps of no money
  // (a 0.00 line between equal balances) agree either way and tell nothing.
  if (std::any_of(rows.begin(), rows.end(), [](const balanceRow& r) { return r.balance && r.marked; })) return plain;
  const size_t telling = plain.steps - plain.stillSteps;
  const bool noneAgree = telling >= 1 && plain.faults.size() == telling;
  if (!noneAgree) return plain;
  balanceReading owed = readWith(rows, opening, true);
  // A single step turned is taken only where the turned balances make up every step.
  const bool enough = telling >= 2 || owed.faults.empty();
  return owed.closes && enough && owed.faults.size() < plain.faults.size() ? owed : plain;
}

}  // namespace zorv::imports
