#pragma once
// The whole-book backup document: every record of one book in one JSON
// object, gathered from the services that own the records, in the JSON form
// of their own lists.

#include <boost/describe/class.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/assignmentrules/assignmentrules.hpp"
#include "internal/budgets/budgets.hpp"
#include "internal/envelopes/envelopes.hpp"
#include "internal/imports/imports.hpp"
#include "internal/imports/pdf/profile.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/values/text_source.hpp"
#include "internal/receipts/receipts.hpp"
#include "internal/reconciliation/reconciliation.hpp"
#include "internal/simplefin/simplefin.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::assignmentrules {
class Service;
}
namespace zorv::budgets {
class Service;
}
namespace zorv::envelopes {
class Service;
}
namespace zorv::imports {
class Service;
class PDFService;
}  // namespace zorv::imports
namespace zorv::receipts {
class Service;
}
namespace zorv::reconciliation {
class Service;
}
namespace zorv::simplefin {
class Service;
}
namespace zorv::transactions {
class Service;
}
namespace zorv::db {
class Database;
}

namespace zorv::export_ {

using platform::Uuid;

inline const platform::ErrorCode ErrInvalidFile{"this file is not a Zorvane export"};
// A backup whose records read but do not make a whole book (a reference to
// a record it does not hold, an id listed twice, a transfer whose legs do
// not cancel, a receipt's picture without its data): nothing of it is
// restored.
inline const platform::ErrorCode ErrDamagedBackup{"this backup is damaged"};
// The database's disk has not the room a restore would take, or ran short
// of it while the restore wrote: nothing of it is kept.
inline const platform::ErrorCode ErrNoRoom{"the database's disk has too little room for this restore"};

// A restore's progress: records done, records in all, what is being done.
using Progress = std::function<void(int64_t done, int64_t total, std::string_view message)>;

struct Settings {
  bool autoReconcileImports = true;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (autoReconcileImports))

// The document, keys in the order written: its form (Service::Write writes
// it a piece at a time, as this record's codec would write it whole).
struct Export {
  std::string app;
  std::string type;
  platform::Timestamp exportedAt;
  std::string name;
  std::optional<export_::Settings> settings;
  std::vector<accounts::Account> accounts;
  std::vector<transactions::HouseholdTransaction> transactions;
  std::vector<envelopes::Stack> stacks;
  std::vector<envelopes::Envelope> envelopes;
  std::vector<envelopes::EnvelopeAllocation> envelopeAllocations;
  std::vector<envelopes::EnvelopeTransfer> envelopeTransfers;
  std::optional<std::vector<reconciliation::Reconciliation>> reconciliations;  // null when the book has none
  std::vector<imports::CSVImportProfile> csvImportProfiles;
  std::vector<imports::PDFParsingProfile> pdfImportProfiles;
  std::vector<budgets::BudgetLineItem> budgetLineItems;
  std::vector<assignmentrules::Rule> envelopeAssignmentRules;
  std::vector<simplefin::ExportedIdentity> simplefinIdentities;
  std::vector<receipts::ExportedReceipt> receipts;
};
BOOST_DESCRIBE_STRUCT(Export, (),
                      (app, type, exportedAt, name, settings, accounts, transactions, stacks, envelopes,
                       envelopeAllocations, envelopeTransfers, reconciliations, csvImportProfiles, pdfImportProfiles,
                       budgetLineItems, envelopeAssignmentRules, simplefinIdentities, receipts))
ZORV_JSON_RULES(Export, platform::json::OmitEmpty("settings"), platform::json::ListAlways("accounts"),
                platform::json::ListAlways("transactions"), platform::json::ListAlways("stacks"),
                platform::json::ListAlways("envelopes"), platform::json::ListAlways("envelopeAllocations"),
                platform::json::ListAlways("envelopeTransfers"), platform::json::ListAlways("csvImportProfiles"),
                platform::json::ListAlways("pdfImportProfiles"), platform::json::OmitEmpty("budgetLineItems"),
                platform::json::OmitEmpty("envelopeAssignmentRules"),
                platform::json::OmitEmpty("simplefinIdentities"), platform::json::OmitEmpty("receipts"))
ZORV_JSON_CODEC(Export);

class Service {
 public:
  // The database and the services must outlive this one.
  Service(db::Database& database, accounts::Service& accounts, transactions::Service& transactions,
          envelopes::Service& envelopes, reconciliation::Service& reconciliation, imports::Service& imports,
          imports::PDFService& pdfImports, budgets::Service& budgets, assignmentrules::Service& rules)
      : db_(database),
        accounts_(accounts),
        transactions_(transactions),
        envelopes_(envelopes),
        reconciliation_(reconciliation),
        imports_(imports),
        pdfImports_(pdfImports),
        budgets_(budgets),
        rules_(rules) {}
  void SetReceipts(receipts::Service* r) { receipts_ = r; }
  void SetSimplefin(simplefin::Service* s) { simplefin_ = s; }

  // Where the document's text goes, a piece at a time.
  using Sink = std::function<void(std::string_view)>;
  // Writes the document of one book, its records read from one snapshot of
  // the database (one read-only transaction), to `sink` while it reads, so
  // that what an export holds does not grow with the book: the short lists
  // are read whole, the transactions and bank ids a page at a time, the
  // receipts whole without their pictures; the pictures (which never change
  // once stored) are read once that transaction has ended, a piece at a
  // time, so a slow `sink` holds no snapshot while they go. `begin` runs
  // once, after the first reads have succeeded and before any text goes to
  // `sink`: a failure before it leaves nothing written, one after it a
  // document cut short. Reads only.
  void Write(const platform::Context& ctx, Uuid book, const std::string& bookName,
             const std::optional<Settings>& settings, const std::function<void()>& begin, const Sink& sink);
  // Fills the new, empty book `book` (its system stack and envelopes made)
  // from a document; `user` becomes the creator of what records one. The
  // first failure ends it and leaves what was made; the caller removes the book.
  // The document is read a piece at a time, as it is needed, from where it
  // lies (the file an import's body went to): a restore holds a batch of its
  // records at a time, whatever the book's size.
  void RestoreFromJSON(const platform::Context& ctx, Uuid book, Uuid user, const platform::TextSpan& raw,
                       const Progress& report);

 private:
  db::Database& db_;
  accounts::Service& accounts_;
  transactions::Service& transactions_;
  envelopes::Service& envelopes_;
  reconciliation::Service& reconciliation_;
  imports::Service& imports_;
  imports::PDFService& pdfImports_;
  budgets::Service& budgets_;
  assignmentrules::Service& rules_;
  receipts::Service* receipts_ = nullptr;
  simplefin::Service* simplefin_ = nullptr;
};

using BookName = std::function<std::string(const platform::Context&, Uuid household, Uuid book)>;
using BookAutoReconcile = std::function<bool(const platform::Context&, Uuid household, Uuid book)>;

// GET /settings/export, for administrators.
class Handler {
 public:
  Handler(Service& svc, BookName bookName, BookAutoReconcile autoReconcile)
      : svc_(svc), bookName_(std::move(bookName)), autoReconcile_(std::move(autoReconcile)) {}
  void Mount(platform::Router& r);
  void exportAll(platform::ResponseWriter& w, platform::Request& r);

 private:
  Service& svc_;
  BookName bookName_;
  BookAutoReconcile autoReconcile_;
};

}  // namespace zorv::export_
