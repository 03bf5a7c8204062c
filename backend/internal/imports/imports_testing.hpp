#pragma once
// What the statement-import tests stand on: the services statement import
// works with, over one test database, and staged rows. For tests only.

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "db/core/query.hpp"
#include "internal/accounts/service.hpp"
#include "internal/assignmentrules/service.hpp"
#include "internal/envelopes/service.hpp"
#include "internal/imports/service.hpp"
#include "internal/reconciliation/service.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::imports::testing {

using platform::Uuid;

// The import service with real neighbours, as assembly joins them.
struct Services {
  explicit Services(db::Database& db)
      : accounts(accounts::NewRepository(db)),
        envelopes(envelopes::NewRepository(db), accounts),
        rules(assignmentrules::NewRepository(db)),
        transactions(transactions::NewRepository(db), accounts, envelopes, &rules),
        reconciliation(reconciliation::NewRepository(db), accounts),
        imports(NewRepository(db), accounts, envelopes, transactions, &rules) {}

  accounts::Service accounts;
  envelopes::Service envelopes;
  assignmentrules::Service rules;
  transactions::Service transactions;
  reconciliation::Service reconciliation;
  Service imports;
};

// A day at midnight UTC ("2024-03-05").
inline platform::Timestamp At(std::string_view day) {
  return platform::Timestamp{static_cast<int64_t>(platform::Date::Parse(day)->days) * 86'400'000'000LL};
}

// A file of the readers' fuzz seeds ("ofx-seeds/sgml.ofx"), as bytes.
inline std::string SeedFile(std::string_view name) {
  const char* root = std::getenv("ZORV_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/backend/internal/imports/fuzz/" + std::string(name),
                   std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline stagingRow Row(std::string_view day, int64_t cents, std::string payee = "Payee", std::string externalID = "") {
  return stagingRow{At(day), cents, std::move(payee), std::nullopt, std::move(externalID)};
}

}  // namespace zorv::imports::testing
