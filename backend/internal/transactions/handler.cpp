/*
 * Serves the HTTP routes for transactions, their envelope allocations, transfers and an account's
 * initial balance. A handler turns path, query and body into typed values, takes the caller from
 * the request, and passes the caller's BookID to `svc_`, whose answer goes out as JSON or as a
 * bare 204. Checks on the form of a request are made here, while the domain's rules come back as
 * errors thrown by the service. Those errors reach writeTransactionError, the default that Mount
 * sets for its routes, which picks the status. The long listings share `listings_`, where a read
 * takes a turn under the caller's household.
 */
#include "internal/transactions/handler.hpp"

#include <fmt/format.h>

#include <boost/describe/class.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/money.hpp"
#include "internal/reconciliation/reconciliation.hpp"

namespace zorv::transactions {

namespace {

using platform::Request;
using platform::ResponseWriter;

struct envelopeAllocationRequest {
  std::optional<std::string> envelopeId;
  int64_t amountCents = 0;
};
// Boost.Describe knows just the members named in this list, so a field added to the struct must be
// added here too. The same holds for the other request structs.
BOOST_DESCRIBE_STRUCT(envelopeAllocationRequest, (), (envelopeId, amountCents))

struct transactionRequest {
  std::string date;
  std::optional<std::string> postedDate;
  std::string payee;
  std::optional<std::string> memo;
  int64_t amountCents = 0;
  std::string status;
  std::vector<envelopeAllocationRequest> envelopeAllocations;
  // Used by update alone: create takes the same body but never reads this field.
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

// "version", when sent, is the version the caller last read: a transaction
// at another is refused as a stale edit is.
struct assignEnvelopeSplitsRequest {
  std::vector<envelopeAllocationRequest> envelopes;
  std::optional<int32_t> version;
};
BOOST_DESCRIBE_STRUCT(assignEnvelopeSplitsRequest, (), (envelopes, version))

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

// The longest page of the book's list.
constexpr int32_t kPageMax = 1000;

// A query value as it goes into a link.
std::string queryEscaped(std::string_view text) {
  std::string out;
  // `unsigned char` matters twice: std::isalnum is undefined for negative values, and a byte above
  // 127 must print as two hex digits. A space becomes %20, and "é" in UTF-8 becomes %C3%A9, byte
  // by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ',' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Each text as an identifier; ErrBadRequest with `message` otherwise.
std::vector<Uuid> parseIDs(const std::vector<std::string>& texts, std::string_view message) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  // The first text that is no identifier ends the request, so the service never sees part of a
  // list. Order and duplicates are kept as sent.
  for (const auto& t : texts) ids.push_back(platform::ParseRequestUUID(t, message));
  return ids;
}

// An optional "envelopeId": null or empty is none.
std::optional<Uuid> parseEnvelopeID(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return platform::ParseRequestUUID(*text, "invalid envelopeId");
}

// Allocations keep the order in which they were sent. One unreadable envelopeId refuses the whole
// list; one without an envelope still goes through with its amount, and whether that is allowed is
// left to the service.
std::vector<EnvelopeAllocationInput> toEnvelopeAllocationInputs(const std::vector<envelopeAllocationRequest>& in) {
  std::vector<EnvelopeAllocationInput> out;
  out.reserve(in.size());
  for (const auto& a : in) out.push_back(EnvelopeAllocationInput{parseEnvelopeID(a.envelopeId), a.amountCents});
  return out;
}

// Copies what create and update have in common. Version and ModifiedBy stay at their defaults
// here, so update must set both itself before it calls the service. Dates and status are passed on
// as the text that was sent.
Params toParams(const transactionRequest& req) {
  Params p;
  p.Envelopes = toEnvelopeAllocationInputs(req.envelopeAllocations);
  p.Date = req.date;
  p.PostedDate = req.postedDate;
  p.Payee = req.payee;
  p.Memo = req.memo;
  p.AmountCents = req.amountCents;
  p.Status = req.status;
  return p;
}

// Sends 200 and the rows as one JSON array, written element by element.
template <class T>
void writeList(ResponseWriter& w, const std::vector<T>& rows) {
  platform::WriteJSONStreamed(w, 200, rows);
}

// What a list's query asks for: a page of `limit` rows from the newest, or
// from after the place `before` that the page before's link names; neither,
// the whole list.
struct pageQuery {
  std::optional<int32_t> limit;
  std::optional<ListingPlace> after;
};

// The page the query asks for; false, with the 400 written, when it asks for none that can be.
bool readPageQuery(ResponseWriter& w, const Request& r, pageQuery& q) {
  if (auto text = r.QueryParam("limit")) {
    int32_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The end pointer must reach the end of the text, or "20x" would pass as 20. An empty value, a
    // leading plus, 0 and 1001 are refused as well.
    if (ec != std::errc() || end != text->data() + text->size() || n < 1 || n > kPageMax) {
      platform::WriteError(w, 400, fmt::format("limit must be a whole number from 1 to {}", kPageMax));
      return false;
    }
    q.limit = n;
  }
  if (auto text = r.QueryParam("before")) {
    q.after = ParseListingPlace(*text);
    if (!q.after) {
      platform::WriteError(w, 400, "before must be the place a page's link names");
      return false;
    }
    // A place without a limit gets the longest page. Callers test `limit` alone to tell a page
    // from the whole list, so `after` must never be set without it; otherwise the place would be
    // ignored and the whole list sent.
    if (!q.limit) q.limit = kPageMax;
  }
  return true;
}

// A full page links to the next (its query, `extra` added); the last page, shorter, to none.
void linkNextPage(ResponseWriter& w, size_t rows, int32_t limit, const std::optional<ListingPlace>& last,
                  std::string_view extra = {}) {
  // A page with fewer rows than the limit is taken as the last. A list that ends exactly on a full
  // page can still link onward, so a client must accept an empty page at the end.
  if (static_cast<int32_t>(rows) != limit || !last) return;
  std::string next = fmt::format("?limit={}&before={}", limit, queryEscaped(ListingPlaceText(*last)));
  next += extra;
  // The link is a query with no path, which a client resolves against the address it asked for, so
  // one function serves both the account's and the book's list. The header has to be set before
  // the rows are written.
  w.Header().Set("Link", fmt::format("<{}>; rel=\"next\"", next));
}

// A base-10 signed 64-bit number, nothing before or after it.
std::optional<int64_t> parseCents(std::string_view text) {
  // std::from_chars takes a minus but no plus, so one plus is removed by hand. Without the check
  // that follows, "+-5" would then be read as -5. "+250" gives 250, while "2.50", an empty text
  // and a number beyond 64 bits give none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Maps the domain's errors to statuses: broadly, 400 for input that breaks a rule, 404 for
// something that isn't there, 409 for a request that clashes with the present state. ErrConflict
// is paired with a writer for ConflictError instead of a number, because ConflictFailure attaches
// that type as payload. A new domain error needs a row here to get a status of its own. The
// reconciliation error is listed because setInitialBalance can name a reconciliation to delete.
void writeTransactionError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  static const platform::ErrorStatus kErrors[] = {
      {&ErrConflict, platform::WriteConflictOf<ConflictError>},
      {&ErrNotFound, 404},
      {&ErrAccountNotFound, 404},
      {&ErrEnvelopeNotFound, 404},
      {&ErrAllocationNotFound, 404},
      {&ErrInvalidStatus, 400},
      {&ErrZeroAmount, 400},
      {&ErrPayeeTooLong, 400},
      {&ErrInvalidDate, 400},
      {&ErrAllocationMismatch, 400},
      {&ErrEnvelopeRequired, 400},
      {&ErrEnvelopeSign, 400},
      {&ErrInitialBalanceNotEarliest, 400},
      {&ErrInitialBalanceOtherReconciliation, 400},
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
      {&ErrTransferLegAmount, 409},
      {&reconciliation::ErrNotFound, 404},
  };
  platform::WriteErrorFrom(w, r, std::move(err), kErrors);
}

// Binds paths to handlers, with writeTransactionError as the error writer unless a route names
// another. The four plain listings name WriteInternalError, so the table above doesn't apply to
// what they throw.
void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, writeTransactionError);
  routes.Get("/accounts/{accountID}/transactions", &Handler::listByAccount, platform::WriteInternalError);
  routes.Post("/accounts/{accountID}/transactions", &Handler::create);
  routes.Get("/transactions", &Handler::listAll, platform::WriteInternalError);
  routes.Post("/transactions/assign-envelope", &Handler::assignEnvelope);
  routes.Post("/transactions/allocations/assign-envelope", &Handler::assignAllocationsEnvelope);
  routes.Post("/transactions/merge", &Handler::merge);
  routes.Post("/transactions/transfer", &Handler::createTransfer);
  // The placeholder is spelled `accountId` here and `accountID` in the other account routes; each
  // handler must ask PathUUID for the exact spelling of its own route.
  routes.Get("/accounts/{accountId}/transfer-candidates", &Handler::transferCandidates);
  routes.Post("/transactions/transfer-candidates", &Handler::transferCandidatesFor);
  routes.Get("/transactions/{id}", &Handler::get);
  routes.Put("/transactions/{id}", &Handler::update);
  routes.Put("/transactions/{id}/envelope-splits", &Handler::assignEnvelopeSplits);
  routes.Delete("/transactions/{id}", &Handler::delete_);
  routes.Get("/transactions/recent", &Handler::listRecent, platform::WriteInternalError);
  routes.Get("/envelopes/{envelopeID}/transactions", &Handler::listByEnvelope, platform::WriteInternalError);
  routes.Get("/accounts/{accountID}/initial-balance/preview", &Handler::previewInitialBalance);
  routes.Post("/accounts/{accountID}/initial-balance", &Handler::setInitialBalance);
  routes.Delete("/accounts/{accountID}/initial-balance", &Handler::clearInitialBalance);
}

void Handler::listByAccount(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  pageQuery q;
  if (!readPageQuery(w, r, q)) return;
  const auto& user = auth::RequireUser(r);
  const Uuid book = user.BookID;
  // A page, newest first, tells the running balance at its newest row: each
  // row's below it follows from the amounts.
  if (q.limit) {
    // The turn lives inside the lambda, so it is held for the read and is gone before any of the
    // response is written. Moving it out to the handler's scope would keep it for as long as a
    // slow client takes to receive the rows.
    auto page = [&] {
      auto turn = listings_.Take(r.ctx, user.HouseholdID.String());
      return svc_.ListByAccountPage(r.ctx, book, account, q.after, *q.limit);
    }();
    linkNextPage(w, page.Rows.size(), *q.limit, page.Last);
    // For example, with 10000 at the newest row and -2500 as that row's amount, the row below it
    // stood at 12500. Like the link, this header must be set before the body starts.
    w.Header().Set("Running-Balance-Cents", std::to_string(page.BalanceCents));
    return writeList(w, page.Rows);
  }
  // The lambda runs to its end before writeList is entered, so here too the turn is given up
  // before the rows are sent.
  writeList(w, [&] {
    auto turn = listings_.Take(r.ctx, user.HouseholdID.String());
    return svc_.ListByAccount(r.ctx, book, account);
  }());
}

void Handler::create(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  auto req = platform::DecodeBody<transactionRequest>(r);
  platform::WriteJSON(w, 201, svc_.Create(r.ctx, auth::RequireUser(r).BookID, account, toParams(req)));
}

void Handler::listAll(ResponseWriter& w, Request& r) {
  std::optional<Date> since;
  // An empty `since` counts as not sent; a text that is no date is refused instead of being
  // ignored, which would return far more rows than were asked for.
  if (auto text = r.QueryParam("since"); text && !text->empty()) {
    since = Date::Parse(*text);
    if (!since) return platform::WriteError(w, 400, "since must be a date (YYYY-MM-DD)");
  }
  pageQuery q;
  if (!readPageQuery(w, r, q)) return;
  const auto& user = auth::RequireUser(r);
  const Uuid book = user.BookID;
  if (q.limit) {
    auto page = [&] {
      auto turn = listings_.Take(r.ctx, user.HouseholdID.String());
      return svc_.ListAllPage(r.ctx, book, q.after, *q.limit);
    }();
    // Filtering comes before the link on purpose. Rows run from the newest, so once one is older
    // than `since`, later pages hold nothing wanted: with a limit of 100 and 30 rows dropped, 70
    // remain, the page counts as short and no link is sent. Swapping the two lines would lead
    // clients through empty pages.
    if (since) std::erase_if(page.Rows, [&](const HouseholdTransaction& t) { return t.Date < *since; });
    // `since` is repeated in the link, or the next page would come back unfiltered. The temporary
    // string lives until the call returns, which is long enough for the string_view parameter.
    linkNextPage(w, page.Rows.size(), *q.limit, page.Last, since ? "&since=" + since->String() : std::string());
    return writeList(w, page.Rows);
  }
  auto rows = [&] {
    auto turn = listings_.Take(r.ctx, user.HouseholdID.String());
    return svc_.ListAll(r.ctx, book);
  }();
  if (since) std::erase_if(rows, [&](const HouseholdTransaction& t) { return t.Date < *since; });
  writeList(w, rows);
}

void Handler::assignEnvelope(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<assignEnvelopeRequest>(r);
  // An empty list is refused here, before any identifier is parsed or the service is called.
  if (req.transactionIds.empty()) return platform::WriteError(w, 400, "transactionIds is required");
  const auto ids = parseIDs(req.transactionIds, "invalid transaction id");
  const std::optional<Uuid> envelope = parseEnvelopeID(req.envelopeId);
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  platform::WriteJSON(w, 200, svc_.AssignEnvelope(r.ctx, caller.BookID, ids, envelope, caller.ID));
}

void Handler::assignAllocationsEnvelope(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<assignAllocationsEnvelopeRequest>(r);
  if (req.allocationIds.empty()) return platform::WriteError(w, 400, "allocationIds is required");
  const auto ids = parseIDs(req.allocationIds, "invalid allocation id");
  const std::optional<Uuid> envelope = parseEnvelopeID(req.envelopeId);
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  // Unlike assignEnvelope, this has no answer to send, so success is a 204 without a body.
  svc_.AssignAllocationsEnvelope(r.ctx, caller.BookID, ids, envelope, caller.ID);
  w.WriteHeader(204);
}

void Handler::merge(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<mergeRequest>(r);
  // No count is checked here: an empty or single-item list goes on to the service, whose
  // ErrMergeTooFew the table maps to 400.
  const auto ids = parseIDs(req.transactionIds, "invalid transaction id");
  platform::WriteJSON(w, 200, svc_.Merge(r.ctx, auth::RequireUser(r).BookID, ids));
}

void Handler::createTransfer(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<createTransferRequest>(r);
  const auto ids = parseIDs(req.transactionIds, "invalid transaction id");
  platform::WriteJSON(w, 200, svc_.CreateTransfer(r.ctx, auth::RequireUser(r).BookID, ids));
}

void Handler::transferCandidates(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountId", "invalid account id");
  TransferScanParams p{account, r.QueryParam("from").value_or(""), r.QueryParam("to").value_or("")};
  if (!p.From.empty() && !Date::Parse(p.From)) return platform::WriteError(w, 400, "invalid from date");
  if (!p.To.empty() && !Date::Parse(p.To)) return platform::WriteError(w, 400, "invalid to date");
  // Both texts have already parsed as dates, and in YYYY-MM-DD form text order is date order:
  // "2024-02-01" sorts after "2024-01-31". An open end is an empty text and skips the comparison;
  // equal dates are allowed.
  if (!p.From.empty() && !p.To.empty() && p.From > p.To) {
    return platform::WriteError(w, 400, "the start of the range must not be after its end");
  }
  writeList(w, svc_.ScanTransferCandidates(r.ctx, auth::RequireUser(r).BookID, p));
}

void Handler::transferCandidatesFor(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<transferCandidatesForRequest>(r);
  const auto ids = parseIDs(req.transactionIds, "invalid transaction id in transactionIds");
  writeList(w, svc_.ScanTransferCandidatesFor(r.ctx, auth::RequireUser(r).BookID, ids));
}

void Handler::get(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::update(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  auto req = platform::DecodeBody<transactionRequest>(r);
  Params p = toParams(req);
  // The version the caller last read and the caller's own ID complete the parameters. ModifiedBy
  // comes from the authenticated user, never from the body.
  p.Version = req.version;
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  p.ModifiedBy = caller.ID;
  platform::WriteJSON(w, 200, svc_.Update(r.ctx, caller.BookID, id, p));
}

void Handler::assignEnvelopeSplits(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  auto req = platform::DecodeBody<assignEnvelopeSplitsRequest>(r);
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  platform::WriteJSON(w, 200,
                      svc_.AssignEnvelopeSplits(r.ctx, caller.BookID, id, toEnvelopeAllocationInputs(req.envelopes),
                                                req.version, caller.ID));
}

// The trailing underscore is there because `delete` is a C++ keyword. The version comes through
// VersionParam, as this route reads no body.
void Handler::delete_(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid transaction id");
  const int32_t version = platform::VersionParam(r);
  svc_.Delete(r.ctx, auth::RequireUser(r).BookID, id, version);
  w.WriteHeader(204);
}

void Handler::listRecent(ResponseWriter& w, Request& r) {
  int32_t limit = kRecentDefault;
  if (auto text = r.QueryParam("limit")) {
    int32_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // A limit that can't be used is ignored, not refused as in readPageQuery. It also isn't
    // clamped: 500 gives the default 10 rows, not 100.
    if (ec == std::errc() && end == text->data() + text->size() && n >= 1 && n <= kRecentMax) limit = n;
  }
  writeList(w, svc_.ListRecent(r.ctx, auth::RequireUser(r).BookID, limit));
}

void Handler::listByEnvelope(ResponseWriter& w, Request& r) {
  const Uuid envelope = platform::PathUUID(r, "envelopeID", "invalid envelope id");
  const auto& user = auth::RequireUser(r);
  const Uuid book = user.BookID;
  writeList(w, [&] {
    auto turn = listings_.Take(r.ctx, user.HouseholdID.String());
    return svc_.ListByEnvelope(r.ctx, book, envelope);
  }());
}

void Handler::previewInitialBalance(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  // A missing amount becomes an empty text, which parseCents refuses, so it gets the same 400 as a
  // malformed one. Zero is a number like others here and goes on to the service.
  auto amount = parseCents(r.QueryParam("amountCents").value_or(""));
  if (!amount) return platform::WriteError(w, 400, "invalid amountCents");
  // The date isn't checked here; when missing, it reaches the service as an empty text.
  std::string date = r.QueryParam("date").value_or("");
  platform::WriteJSON(w, 200, svc_.PreviewInitialBalance(r.ctx, auth::RequireUser(r).BookID, account, date, *amount));
}

void Handler::setInitialBalance(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  auto req = platform::DecodeBody<setInitialBalanceRequest>(r);
  std::optional<Uuid> named;
  // Null or missing means that no reconciliation is to be deleted. An empty text is not treated as
  // missing, unlike an empty envelopeId: it goes to ParseUUID like any other value.
  if (req.deleteReconciliationId) {
    named = platform::ParseUUID(*req.deleteReconciliationId);
    if (!named) return platform::WriteError(w, 400, "invalid deleteReconciliationId");
  }
  // The checks, the deletion of the named reconciliation and the setting
  // are one write: a refusal leaves the reconciliation where it was.
  platform::WriteJSON(w, 201,
                      svc_.SetInitialBalance(r.ctx, auth::RequireUser(r).BookID, account, req.date, req.amountCents,
                                             named));
}

void Handler::clearInitialBalance(ResponseWriter& w, Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  svc_.ClearInitialBalance(r.ctx, auth::RequireUser(r).BookID, account);
  w.WriteHeader(204);
}

}  // namespace zorv::transactions
