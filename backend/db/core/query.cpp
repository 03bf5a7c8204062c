/*
 * Builds the errors for misused statements and unreadable columns, and pairs record fields with
 * result columns by exact name, leaving no leftovers on either side.
 */
#include "db/core/query.hpp"

#include <fmt/format.h>

namespace zorv::db::detail {

void WrongKind(const Statement& st, Kind want) {
  throw platform::Error(ErrDatabase, fmt::format("statement {} is of kind :{}, run as :{}", st.Name(),
                                                 KindName(st.GetKind()), KindName(want)));
}

void ScanFailure(std::string_view column, std::string_view what) {
  throw platform::Error(ErrDatabase, fmt::format("scan column \"{}\": {}", column, what));
}

void MatchColumns(const RowReader& r, std::span<const std::string> names, int* idx) {
  int n = r.Columns();
  std::vector<bool> used(n, false);
  for (size_t f = 0; f < names.size(); ++f) {
    idx[f] = -1;
    for (int c = 0; c < n; ++c) {
      // A column serves one field. With fields id, name and columns id, name, id, the indexes
      // become 0 and 1, and the spare column 2 is refused below.
      if (!used[c] && r.ColumnName(c) == names[f]) {
        idx[f] = c;
        used[c] = true;
        break;
      }
    }
    if (idx[f] < 0) ScanFailure(names[f], "the result has no such column");
  }
  for (int c = 0; c < n; ++c) {
    if (!used[c]) ScanFailure(r.ColumnName(c), "no field of the record takes this column");
  }
}

}  // namespace zorv::db::detail
