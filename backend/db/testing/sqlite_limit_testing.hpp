#pragma once
// For tests: SQLite builds take from 999 to 250,000 parameters in one
// statement (Debian's the most). While a SmallestVariableLimit lives, every
// SQLite connection this process opens takes at most 999, so a test shows
// that a read or write of many rows never passes one parameter per row,
// whatever SQLite the test program is linked with.

#include <sqlite3.h>

namespace zorv::dbtest {

inline constexpr int kSmallestVariableLimit = 999;

class SmallestVariableLimit {
 public:
  SmallestVariableLimit() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Lower)); }
  ~SmallestVariableLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Lower)); }
  SmallestVariableLimit(const SmallestVariableLimit&) = delete;
  SmallestVariableLimit& operator=(const SmallestVariableLimit&) = delete;

 private:
  static int Lower(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kSmallestVariableLimit);
    return SQLITE_OK;
  }
};

}  // namespace zorv::dbtest
