#pragma once
// The HTTP face of statement import: previews and uploads of CSV and OFX/QFX
// statements, review, commit and cancellation of batches, the member's open
// imports, and CSV import profiles.

#include <exception>
#include <optional>

#include "internal/imports/service.hpp"
#include "internal/platform/core/byte_gate.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::imports {

// Answers a failure of the import routes: the open-import refusal with its
// batch, the package's errors with their statuses and whole messages,
// anything else as an internal error.
void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

class Handler {
 public:
  explicit Handler(Service& svc);

  // Registers the routes on the session-guarded group of the /api tree.
  void Mount(platform::Router& r);

 private:
  void preview(platform::ResponseWriter& w, platform::Request& r);
  void createAccountsOFX(platform::ResponseWriter& w, platform::Request& r);
  void createAccountsCSV(platform::ResponseWriter& w, platform::Request& r);
  void listOpenImports(platform::ResponseWriter& w, platform::Request& r);
  void cancelOpenImports(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void setExcluded(platform::ResponseWriter& w, platform::Request& r, bool excluded);
  void setEnvelope(platform::ResponseWriter& w, platform::Request& r);
  void reassignAccount(platform::ResponseWriter& w, platform::Request& r);
  void commit(platform::ResponseWriter& w, platform::Request& r);
  void cancel(platform::ResponseWriter& w, platform::Request& r);
  void listProfiles(platform::ResponseWriter& w, platform::Request& r);
  void createProfile(platform::ResponseWriter& w, platform::Request& r);
  void updateProfile(platform::ResponseWriter& w, platform::Request& r);
  void deleteProfile(platform::ResponseWriter& w, platform::Request& r);
  void testProfile(platform::ResponseWriter& w, platform::Request& r);
  void previewCSVProfile(platform::ResponseWriter& w, platform::Request& r);
  // The request's share of the budget of statement files in hand, before
  // its body is read, taking its turn as one of its household's files;
  // none after answering 503 when no room came in time or its household
  // already has its most files waiting.
  // A large file hands spare memory back: what is kept for reuse before it
  // starts, what it freed after its answer.
  std::optional<platform::ByteGate::Pass> admit(platform::ResponseWriter& w, const platform::Request& r);

  Service& svc_;
  platform::ByteGate files_;
};

}  // namespace zorv::imports
