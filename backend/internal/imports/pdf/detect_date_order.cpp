// Layout detection: which of a numeric date's numbers is the day, told by
// the statement itself.

#include "internal/imports/pdf/detect_helpers.hpp"

namespace zorv::imports {

namespace {

// A statement read under one order: its period as that order gives it, and
// how many of the rows fall in it.
struct orderReading {
  std::optional<platform::Date> start, end;
  int inPeriod = 0;
};

orderReading readUnder(bool dayFirst, const std::vector<detectedRow>& rows, const detector::pickedDates& picked) {
  orderReading out;
  const auto read = [&](const std::optional<occurrence>& o) -> std::optional<platform::Date> {
    if (!o) return std::nullopt;
    // A date with the month's name reads the same under either order.
    if (o->value.find('/') == std::string::npos) return o->yearless ? std::nullopt : readDate(o->layout, o->value);
    const auto c = classifySlashDate(o->value);
    if (!c.ok) return std::nullopt;
    std::string layout = c.layout;
    if (dayFirstSlashLayout(layout) != dayFirst)
      layout = dayFirst ? dayFirstLayout(layout)
                        : std::string(c.layout == "02/01/2006" ? "01/02/2006"
                                      : c.layout == "2/1/2006" ? "1/2/2006"
                                      : c.layout == "02/01/06" ? "01/02/06"
                                                               : "1/2/06");
    return readDate(layout, o->value);
  };
  out.end = read(picked.closing);
  out.start = read(picked.opening);
  if (!out.end) return out;
  const auto from = out.start && *out.start <= *out.end ? *out.start - 10 : *out.end - 62;
  for (const auto& r : rows) {
    if (!r.numeric) continue;
    const int month = dayFirst ? r.second : r.first, day = dayFirst ? r.first : r.second;
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    const int year = month > out.end->Month() ? out.end->Year() - 1 : out.end->Year();
    const auto d = platform::Date::FromYMD(year, month, day);
    if (d >= from && d <= *out.end + 3) ++out.inPeriod;
  }
  return out;
}

// How far the rows' dates reach, read in print order under one order: the
// days from each row to the next (a row before the one above it reaches
// round the year to it), in all. Rows of one statement reach over its
// period; read in the other order they jump from month to month. None for
// a row that is no date in that order.
std::optional<int> rowsReach(bool dayFirst, const std::vector<detectedRow>& rows) {
  std::optional<int> last;
  int reach = 0;
  for (const auto& r : rows) {
    if (!r.numeric) continue;
    const int month = dayFirst ? r.second : r.first, day = dayFirst ? r.first : r.second;
    if (month < 1 || month > 12 || day < 1 || day > platform::Date::DaysInMonth(2024, month)) return std::nullopt;
    // Days into a leap year: every printed day has one.
    const int at = platform::Date::FromYMD(2024, month, day) - platform::Date::FromYMD(2024, 1, 1);
    if (last) reach += ((at - *last) % 366 + 366) % 366;
    last = at;
  }
  return reach;
}

}  // namespace

// The order of the statement's numeric dates: a number over 12 tells where
// it stands, in the rows or in the head; else the printed period (which
// order makes it a period of a statement's length), else the rows (which
// order puts more of them in the period).
orderFound chooseDateOrder(const std::vector<detectedRow>& rows, const std::vector<occurrence>& dates,
                           const detector::pickedDates& picked) {
  orderFound out;
  int dayVotes = 0, monthVotes = 0;
  for (const auto& r : rows) {
    if (!r.numeric) continue;
    out.numeric = true;
    if (r.first > 12 && r.second <= 12) ++dayVotes;
    if (r.second > 12 && r.first <= 12) ++monthVotes;
  }
  for (const auto& o : dates) {
    if (o.value.find('/') == std::string::npos) continue;
    out.numeric = true;
    if (dayFirstSlashLayout(o.layout)) {
      ++dayVotes;
    } else if (const auto slash = o.value.find('/');
               slash != std::string::npos &&
               smallNumber(o.value.substr(slash + 1, o.value.find('/', slash + 1) - slash - 1)) > 12) {
      ++monthVotes;
    }
  }
  if (dayVotes > 0 && monthVotes == 0) return {dateOrder::kDayFirst, "a day over 12 stands first", true};
  if (monthVotes > 0 && dayVotes == 0) return {dateOrder::kMonthFirst, "a day over 12 stands second", true};
  if (!out.numeric || dayVotes > 0) return out;
  const auto asMonth = readUnder(false, rows, picked), asDay = readUnder(true, rows, picked);
  const auto periodFits = [](const orderReading& r) {
    return r.start && r.end && *r.start <= *r.end && *r.end - *r.start <= 62;
  };
  if (periodFits(asDay) != periodFits(asMonth))
    return {periodFits(asDay) ? dateOrder::kDayFirst : dateOrder::kMonthFirst, "the statement period shows it", true};
  if (asDay.inPeriod != asMonth.inPeriod)
    return {asDay.inPeriod > asMonth.inPeriod ? dateOrder::kDayFirst : dateOrder::kMonthFirst,
            "the rows' dates fall in the statement period that way", true};
  // Without a period to fall in: the order in which the rows, as printed,
  // reach over no more than a statement's period.
  constexpr int kPeriodDays = 62;
  const auto fits = [&](bool dayFirst) {
    const auto reach = rowsReach(dayFirst, rows);
    return reach && *reach <= kPeriodDays;
  };
  if (fits(true) != fits(false))
    return {fits(true) ? dateOrder::kDayFirst : dateOrder::kMonthFirst,
            "the rows' dates follow on within a statement's period only that way", true};
  return out;
}

}  // namespace zorv::imports
