// ledger_check: the money rules of every book in a database, checked by hand
// (after a server was killed, say):
//
//   ledger_check <SQLite file | postgres://... URL>
//
// Prints each broken rule; exits 1 when there is one, 2 when the database
// cannot be read.

#include <cstdio>
#include <exception>
#include <string>

#include "db/engine/engine.hpp"
#include "internal/ledger/check.hpp"

int main(int argc, char** argv) {
  using namespace zorv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ledger_check <SQLite file | postgres URL>\n");
    return 2;
  }
  const std::string target = argv[1];
  const auto ctx = platform::Context::Background();
  try {
    std::unique_ptr<db::Database> database;
    if (target.starts_with("postgres://") || target.starts_with("postgresql://")) {
      database = db::NewPool(ctx, target);
    } else {
      database = db::NewSQLiteDB(target);
    }
    const auto found = ledger::CheckBooks(*database, ctx);
    if (found.empty()) {
      std::printf("ledger holds\n");
      return 0;
    }
    std::printf("%s\n", ledger::Describe(found).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ledger_check: %s\n", e.what());
    return 2;
  }
}
