#include "internal/transactions/handler.hpp"

#include <boost/describe/class.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/reconciliation/service.hpp"

namespace zorv::transactions {

namespace {

using platform::Request;
using platform::ResponseWriter;

struct envelopeAllocationRequest {
  std::optional<std::string> envelopeId;
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(envelopeAllocationRequest, (), (envelopeId, amountCents))

struct transactionRequest {
  std::string date;
  std::optional<std::string> postedDate;
  std::string payee;
  std::optional<std::string> memo;
  int64_t amountCents = 0;
  std::string status;
  std::vector<envelopeAllocationRequest> envelopeAllocations;
  int32_t version = 0;
};
BOOST_DESCRIBE_STRUCT(transactionRequest, (),
                      (date, postedDate, payee, memo, amountCents, status, envelopeAllocations, version))

struct assignEnvelopeRequest {
  std::vector<std::string> transactionIds;
  std::optional<std::string> envelopeId;
};
BOOST_DESCRIBE_STRUCT(assignEnvelopeRequest, (), (transactionIds, envelopeId))

struct assignAllocationsEnvelopeRequest {
  std::vector<std::string> allocationIds;
  std::optional<std::string> envelopeId;
};
BOOST_DESCRIBE_STRUCT(assignAllocationsEnvelopeRequest, (), (allocationIds, envelopeId))

struct assignEnvelopeSplitsRequest {
  std::vector<envelopeAllocationRequest> envelopes;
};
BOOST_DESCRIBE_STRUCT(assignEnvelopeSplitsRequest, (), (envelopes))

// The body of the merge, transfer and selection-scan routes.
struct transactionIDsRequest {
  std::vector<std::string> transactionIds;
};
BOOST_DESCRIBE_STRUCT(transactionIDsRequest, (), (transactionIds))
using mergeRequest = transactionIDsRequest;
using createTransferRequest = transactionIDsRequest;
using transferCandidatesForRequest = transactionIDsRequest;

struct setInitialBalanceRequest {
  std::string date;
  int64_t amountCents = 0;
  std::optional<std::string> deleteReconciliationId;
};
BOOST_DESCRIBE_STRUCT(setInitialBalanceRequest, (), (date, amountCents, deleteReconciliationId))

// The recent list's length: 10 unless the query names a whole number from 1 to 100.
constexpr int32_t kRecentDefault = 10;
constexpr int32_t kRecentMax = 100;

// Each text as an identifier; none after answering 400 with `message`.
std::optional<std::vector<Uuid>> parseIDs(ResponseWriter& w, const std::vector<std::string>& texts,
                                          std::string_view message) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& t : texts) {
    auto id = platform::ParseUUID(t);
    if (!id) {
      platform::WriteError(w, 400, message);
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  return ids;
}

// An optional "envelopeId": null or empty is none. False after answering 400.
bool parseEnvelopeID(ResponseWriter& w, const std::optional<std::string>& text, std::optional<Uuid>& out) {
  try {
    out = platform::ParseOptionalUUID(text);
    return true;
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid envelopeId");
    return false;
  }
}

std::optional<std::vector<EnvelopeAllocationInput>> toEnvelopeAllocationInputs(
    ResponseWriter& w, const std::vector<envelopeAllocationRequest>& in) {
  std::vector<EnvelopeAllocationInput> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    std::optional<Uuid> envelope;
    if (!parseEnvelopeID(w, a.envelopeId, envelope)) return std::nullopt;
    out.push_back(EnvelopeAllocationInput{envelope, a.amountCents});
  }
  return out;
}

std::optional<Params> toParams(ResponseWriter& w, const transactionRequest& req) {
  auto splits = toEnvelopeAllocationInputs(w, req.envelopeAllocations);
  if (!splits) return std::nullopt;
  Params p;
  p.Date = req.date;
  p.PostedDate = req.postedDate;
  p.Payee = req.payee;
  p.Memo = req.memo;
  p.AmountCents = req.amountCents;
  p.Status = req.status;
  p.Envelopes = std::move(*splits);
  return p;
}

// Sends 200 and the rows as one JSON array, written element by element.
template <class T>
void writeList(ResponseWriter& w, const std::vector<T>& rows) {
  platform::WriteJSONStreamed(w, 200, rows);
}

// A base-10 signed 64-bit number, nothing before or after it.
std::optional<int64_t> parseCents(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

void writeConflict(ResponseWriter& w, const platform::Error& e) {
  ConflictError c;
  if (const auto* p = e.Payload<ConflictError>()) c = *p;
  std::optional<platform::ConflictActor> by;
  if (!c.ChangedByEmail.empty()) by = platform::ConflictActor{"", c.ChangedByEmail};
  platform::WriteVersionConflict(w, c.ExpectedVersion, c.CurrentVersion, c.ChangedAt, by);
}

// Runs `fn`; a failure goes to writeTransactionError.
template <class Fn>
void guarded(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    writeTransactionError(w, r, std::current_exception());
  }
}

// Runs a listing; any failure is an internal error.
template <class Fn>
void listing(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    writeList(w, fn());
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

}  // namespace

void writeTransactionError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  static const platform::ErrorStatus kErrors[] = {
      {&ErrConflict, &writeConflict},
      {&ErrNotFound, 404},
      {&ErrAccountNotFound, 404},
      {&ErrEnvelopeNotFound, 404},
      {&ErrAllocationNotFound, 404},
      {&ErrInvalidStatus, 400},
      {&ErrZeroAmount, 400},
      {&ErrInvalidDate, 400},
      {&ErrAllocationMismatch, 400},
      {&ErrEnvelopeRequired, 400},
      {&ErrEnvelopeSign, 400},
      {&ErrInitialBalanceNotEarliest, 400},
      {&ErrMergeTooFew, 400},
      {&ErrMergeDifferentAccounts, 400},
      {&ErrTransferRequiresTwo, 400},
      {&ErrTransferSameAccount, 400},
      {&ErrTransferAmountMismatch, 400},
      {&ErrMergeTooLarge, 400},
      {&platform::ErrAmountOutOfRange, 400},
      {&platform::ErrBalanceOutOfRange, 400},
      {&ErrTransactionDeleted, 404},
      {&ErrTransactionLocked, 409},
      {&ErrInitialBalanceLocked, 409},
      {&ErrInitialBalanceReconciled, 409},
      {&ErrEnvelopeAssigned, 409},
      {&ErrMergeTransfer, 409},
      {&ErrMergeMultipleReconciled, 409},
      {&ErrTransactionAlreadyTransfer, 409},
  };
  platform::WriteErrorFrom(w, r, std::move(err), kErrors);
}

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/accounts/{accountID}/transactions", route(&Handler::listByAccount));
  r.Post("/accounts/{accountID}/transactions", route(&Handler::create));
  r.Get("/transactions", route(&Handler::listAll));
  r.Post("/transactions/assign-envelope", route(&Handler::assignEnvelope));
  r.Post("/transactions/allocations/assign-envelope", route(&Handler::assignAllocationsEnvelope));
  r.Post("/transactions/merge", route(&Handler::merge));
  r.Post("/transactions/transfer", route(&Handler::createTransfer));
  r.Get("/accounts/{accountId}/transfer-candidates", route(&Handler::transferCandidates));
  r.Post("/transactions/transfer-candidates", route(&Handler::transferCandidatesFor));
  r.Get("/transactions/{id}", route(&Handler::get));
  r.Put("/transactions/{id}", route(&Handler::update));
  r.Put("/transactions/{id}/envelope-splits", route(&Handler::assignEnvelopeSplits));
  r.Delete("/transactions/{id}", route(&Handler::delete_));
  r.Get("/transactions/recent", route(&Handler::listRecent));
  r.Get("/envelopes/{envelopeID}/transactions", route(&Handler::listByEnvelope));
  r.Get("/accounts/{accountID}/initial-balance/preview", route(&Handler::previewInitialBalance));
  r.Post("/accounts/{accountID}/initial-balance", route(&Handler::setInitialBalance));
  r.Delete("/accounts/{accountID}/initial-balance", route(&Handler::clearInitialBalance));
}

void Handler::listByAccount(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  listing(w, r, [&] { return svc_.ListByAccount(r.ctx, auth::RequireUser(r).BookID, *account); });
}

void Handler::create(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  transactionRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto p = toParams(w, req);
  if (!p) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 201, svc_.Create(r.ctx, auth::RequireUser(r).BookID, *account, *p)); });
}

void Handler::listAll(ResponseWriter& w, Request& r) {
  std::optional<Date> since;
  if (auto text = r.QueryParam("since"); text && !text->empty()) {
    since = Date::Parse(*text);
    if (!since) return platform::WriteError(w, 400, "since must be a date (YYYY-MM-DD)");
  }
  listing(w, r, [&] {
    auto rows = svc_.ListAll(r.ctx, auth::RequireUser(r).BookID);
    if (since) std::erase_if(rows, [&](const HouseholdTransaction& t) { return t.Date < *since; });
    return rows;
  });
}

void Handler::assignEnvelope(ResponseWriter& w, Request& r) {
  assignEnvelopeRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  if (req.transactionIds.empty()) return platform::WriteError(w, 400, "transactionIds is required");
  auto ids = parseIDs(w, req.transactionIds, "invalid transaction id");
  if (!ids) return;
  std::optional<Uuid> envelope;
  if (!parseEnvelopeID(w, req.envelopeId, envelope)) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.AssignEnvelope(r.ctx, auth::RequireUser(r).BookID, *ids, envelope)); });
}

void Handler::assignAllocationsEnvelope(ResponseWriter& w, Request& r) {
  assignAllocationsEnvelopeRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  if (req.allocationIds.empty()) return platform::WriteError(w, 400, "allocationIds is required");
  auto ids = parseIDs(w, req.allocationIds, "invalid allocation id");
  if (!ids) return;
  std::optional<Uuid> envelope;
  if (!parseEnvelopeID(w, req.envelopeId, envelope)) return;
  guarded(w, r, [&] {
    svc_.AssignAllocationsEnvelope(r.ctx, auth::RequireUser(r).BookID, *ids, envelope);
    w.WriteHeader(204);
  });
}

void Handler::merge(ResponseWriter& w, Request& r) {
  mergeRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto ids = parseIDs(w, req.transactionIds, "invalid transaction id");
  if (!ids) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.Merge(r.ctx, auth::RequireUser(r).BookID, *ids)); });
}

void Handler::createTransfer(ResponseWriter& w, Request& r) {
  createTransferRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto ids = parseIDs(w, req.transactionIds, "invalid transaction id");
  if (!ids) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.CreateTransfer(r.ctx, auth::RequireUser(r).BookID, *ids)); });
}

void Handler::transferCandidates(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountId", "invalid account id");
  if (!account) return;
  TransferScanParams p{*account, r.QueryParam("from").value_or(""), r.QueryParam("to").value_or("")};
  if (!p.From.empty() && !Date::Parse(p.From)) return platform::WriteError(w, 400, "invalid from date");
  if (!p.To.empty() && !Date::Parse(p.To)) return platform::WriteError(w, 400, "invalid to date");
  if (!p.From.empty() && !p.To.empty() && p.From > p.To) {
    return platform::WriteError(w, 400, "the start of the range must not be after its end");
  }
  guarded(w, r, [&] { writeList(w, svc_.ScanTransferCandidates(r.ctx, auth::RequireUser(r).BookID, p)); });
}

void Handler::transferCandidatesFor(ResponseWriter& w, Request& r) {
  transferCandidatesForRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto ids = parseIDs(w, req.transactionIds, "invalid transaction id in transactionIds");
  if (!ids) return;
  guarded(w, r, [&] { writeList(w, svc_.ScanTransferCandidatesFor(r.ctx, auth::RequireUser(r).BookID, *ids)); });
}

void Handler::get(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid transaction id");
  if (!id) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, *id)); });
}

void Handler::update(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid transaction id");
  if (!id) return;
  transactionRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto p = toParams(w, req);
  if (!p) return;
  p->Version = req.version;
  guarded(w, r, [&] {
    const auth::AuthenticatedUser& caller = auth::RequireUser(r);
    p->ModifiedBy = caller.ID;
    platform::WriteJSON(w, 200, svc_.Update(r.ctx, caller.BookID, *id, *p));
  });
}

void Handler::assignEnvelopeSplits(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid transaction id");
  if (!id) return;
  assignEnvelopeSplitsRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  auto splits = toEnvelopeAllocationInputs(w, req.envelopes);
  if (!splits) return;
  guarded(w, r,
          [&] { platform::WriteJSON(w, 200, svc_.AssignEnvelopeSplits(r.ctx, auth::RequireUser(r).BookID, *id, *splits)); });
}

void Handler::delete_(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid transaction id");
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  guarded(w, r, [&] {
    svc_.Delete(r.ctx, auth::RequireUser(r).BookID, *id, version);
    w.WriteHeader(204);
  });
}

void Handler::listRecent(ResponseWriter& w, Request& r) {
  int32_t limit = kRecentDefault;
  if (auto text = r.QueryParam("limit")) {
    int32_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size() && n >= 1 && n <= kRecentMax) limit = n;
  }
  listing(w, r, [&] { return svc_.ListRecent(r.ctx, auth::RequireUser(r).BookID, limit); });
}

void Handler::listByEnvelope(ResponseWriter& w, Request& r) {
  auto envelope = platform::URLParamUUIDOr400(w, r, "envelopeID", "invalid envelope id");
  if (!envelope) return;
  listing(w, r, [&] { return svc_.ListByEnvelope(r.ctx, auth::RequireUser(r).BookID, *envelope); });
}

void Handler::previewInitialBalance(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  auto amount = parseCents(r.QueryParam("amountCents").value_or(""));
  if (!amount) return platform::WriteError(w, 400, "invalid amountCents");
  std::string date = r.QueryParam("date").value_or("");
  guarded(w, r, [&] {
    platform::WriteJSON(w, 200, svc_.PreviewInitialBalance(r.ctx, auth::RequireUser(r).BookID, *account, date, *amount));
  });
}

void Handler::setInitialBalance(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  setInitialBalanceRequest req;
  if (!platform::DecodeJSONOr400(w, r, req)) return;
  std::optional<Uuid> named;
  if (req.deleteReconciliationId) {
    named = platform::ParseUUID(*req.deleteReconciliationId);
    if (!named) return platform::WriteError(w, 400, "invalid deleteReconciliationId");
  }
  guarded(w, r, [&] {
    const Uuid book = auth::RequireUser(r).BookID;
    if (named) {
      // Whatever would refuse the setting refuses it before the
      // reconciliation is gone: a deletion cannot be taken back.
      platform::RequireAmountInRange(req.amountCents);
      svc_.CheckInitialBalance(r.ctx, book, *account, req.date);
      try {
        reconciliation_.Delete(r.ctx, book, *named);
      } catch (const platform::Error& e) {
        if (e.Is(reconciliation::ErrNotFound)) return platform::WriteError(w, 404, "reconciliation not found");
        return platform::WriteInternalError(w, r, std::current_exception());
      } catch (...) {
        return platform::WriteInternalError(w, r, std::current_exception());
      }
    }
    platform::WriteJSON(w, 201, svc_.SetInitialBalance(r.ctx, book, *account, req.date, req.amountCents));
  });
}

void Handler::clearInitialBalance(ResponseWriter& w, Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  guarded(w, r, [&] {
    svc_.ClearInitialBalance(r.ctx, auth::RequireUser(r).BookID, *account);
    w.WriteHeader(204);
  });
}

}  // namespace zorv::transactions
