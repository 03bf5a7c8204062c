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
#include <utility>
#include <vector>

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
      : database(db),
        accounts(accounts::NewRepository(db)),
        envelopes(envelopes::NewRepository(db), accounts),
        rules(assignmentrules::NewRepository(db)),
        transactions(transactions::NewRepository(db), accounts, envelopes, &rules),
        reconciliation(reconciliation::NewRepository(db), accounts),
        imports(NewRepository(db), accounts, envelopes, transactions, &rules) {}

  // The reconciliation wired into the import service as assembly wires it.
  void reconcileWith(BookSettings settings) {
    imports.UseReconciliation(ReconcilerOf(reconciliation), std::move(settings),
                              OneTransactionOn(database, envelopes, &rules));
  }

  db::Database& database;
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

// A month's bank statement of account `acct`: January opens at 1,100.00
// and closes at 2,000.00, February closes at 1,700.00.
inline std::string MonthOFX(const std::string& acct, bool january) {
  const std::vector<std::pair<std::string, std::string>> lines =
      january ? std::vector<std::pair<std::string, std::string>>{{"20240105", "-100.00"}, {"20240120", "1000.00"}}
              : std::vector<std::pair<std::string, std::string>>{{"20240203", "-250.00"}, {"20240215", "-50.00"}};
  std::string f = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKACCTFROM><BANKID>9<ACCTID>" + acct +
                  "</BANKACCTFROM><BANKTRANLIST>";
  int n = 0;
  for (const auto& [day, amount] : lines) {
    const std::string nth = std::to_string(++n);
    f += "<STMTTRN><DTPOSTED>" + day + "<TRNAMT>" + amount + "<FITID>" + acct + "-" + day + "-" + nth + "<NAME>SHOP " +
         nth + "</STMTTRN>";
  }
  f += std::string("</BANKTRANLIST><LEDGERBAL><BALAMT>") + (january ? "2000.00" : "1700.00") + "<DTASOF>" +
       (january ? "20240131" : "20240229") + "</LEDGERBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>";
  return f;
}

}  // namespace zorv::imports::testing
