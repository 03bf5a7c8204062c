#pragma once
// The HTTP face of the transactions package: recording, reading, editing,
// deleting and (re)assigning single transactions, the registers and
// listings, merges, transfers and their suggestions, and initial balances.

#include <exception>
#include <memory>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/transactions/service.hpp"
#include "internal/transactions/turns.hpp"

namespace zorv::transactions {

// Answers a failure of the package's routes (all but the listings): a
// ConflictError with the version-conflict body, the package's errors with
// their statuses, anything else as an internal error.
void writeTransactionError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes on the session-guarded group of the /api tree.
  void Mount(platform::Router& r);

 private:
  void listByAccount(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void listAll(platform::ResponseWriter& w, platform::Request& r);
  void assignEnvelope(platform::ResponseWriter& w, platform::Request& r);
  void assignAllocationsEnvelope(platform::ResponseWriter& w, platform::Request& r);
  void merge(platform::ResponseWriter& w, platform::Request& r);
  void createTransfer(platform::ResponseWriter& w, platform::Request& r);
  void transferCandidates(platform::ResponseWriter& w, platform::Request& r);
  void transferCandidatesFor(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void assignEnvelopeSplits(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);
  void listRecent(platform::ResponseWriter& w, platform::Request& r);
  void listByEnvelope(platform::ResponseWriter& w, platform::Request& r);
  void previewInitialBalance(platform::ResponseWriter& w, platform::Request& r);
  void setInitialBalance(platform::ResponseWriter& w, platform::Request& r);
  void clearInitialBalance(platform::ResponseWriter& w, platform::Request& r);

  Service& svc_;
  // The listings of every row of an account, an envelope or the book read in
  // turns; the answer is written after the turn is given back.
  Turns listings_{Turns::HalfTheProcessors()};
};

}  // namespace zorv::transactions
