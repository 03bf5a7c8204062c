/*
 * Turns HTTP requests about reconciliations into service calls and the results into JSON. Mount
 * binds the routes to the handler methods, which parse the path id, decode a body if the route
 * takes one, read the book from the signed-in caller, call svc_ and write the answer. The book
 * comes from the caller and not from the request, which is what keeps one book's ids out of
 * another's reach. Failures travel as exceptions, and writeError turns their codes into statuses
 * for the routes that name no error writer of their own.
 */
#include "internal/reconciliation/handler.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::reconciliation {

namespace {

// A key missing from the body leaves the default: without statementDate the text is empty, and the
// request is later refused as an invalid date, not as a bad body.
struct startRequest {
  std::string StatementDate;
  std::optional<std::string> StatementStartDate;
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};
// Decoding sees only described members, so a new field must be listed here and given its JSON name
// below.
BOOST_DESCRIBE_STRUCT(startRequest, (),
                      (StatementDate, StatementStartDate, StartingBalanceCents, StatementEndingBalanceCents))
ZORV_JSON_RULES(startRequest, platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate"),
                platform::json::Rename("StartingBalanceCents", "startingBalanceCents"),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"))

struct updateDatesRequest {
  // Both dates are replaced together. Leaving out the start date clears it, as finish-time code
  // has no way to tell "absent" from "none".
  std::string StatementDate;
  std::optional<std::string> StatementStartDate;
};
BOOST_DESCRIBE_STRUCT(updateDatesRequest, (), (StatementDate, StatementStartDate))
ZORV_JSON_RULES(updateDatesRequest, platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate"))

struct updateBalancesRequest {
  // A balance left out arrives as 0, not as the stored value, so a client sends both even to
  // change one.
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(updateBalancesRequest, (), (StartingBalanceCents, StatementEndingBalanceCents))
ZORV_JSON_RULES(updateBalancesRequest, platform::json::Rename("StartingBalanceCents", "startingBalanceCents"),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"))

struct finishRequest {
  // Kept as text so that finish can refuse a malformed id with its own message. No list at all
  // means no transactions.
  std::vector<std::string> TransactionIDs;
};
BOOST_DESCRIBE_STRUCT(finishRequest, (), (TransactionIDs))
ZORV_JSON_RULES(finishRequest, platform::json::Rename("TransactionIDs", "transactionIds"))

// 409 with the four keys of a balance refusal, written in key order.
void writeMismatch(platform::ResponseWriter& w, const platform::Error& err) {
  // The zeros stay when the error carries neither payload, so the four keys are written in any
  // case.
  int64_t expected = 0;
  int64_t actual = 0;
  int64_t delta = 0;
  if (const auto* b = err.Payload<BalanceMismatchError>()) {
    expected = b->ExpectedCents, actual = b->ActualCents, delta = b->DeltaCents();
  } else if (const auto* s = err.Payload<StartingBalanceMismatchError>()) {
    expected = s->ExpectedCents, actual = s->ActualCents, delta = s->DeltaCents();
  }
  // The map sorts its keys, so the body reads actualCents, deltaCents, error, expectedCents
  // whatever the order here.
  const std::map<std::string, boost::json::value> body{
      {"error", boost::json::value(err.Message())},
      {"expectedCents", boost::json::value(expected)},
      {"actualCents", boost::json::value(actual)},
      {"deltaCents", boost::json::value(delta)},
  };
  platform::WriteJSON(w, 409, body);
}

// An overlap's message names the conflicting dates, so it is sent as built and not as the code's
// fixed text.
void writeWholeMessage(platform::ResponseWriter& w, const platform::Error& err) {
  platform::WriteError(w, 409, err.Message());
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  routes.Post("/accounts/{accountID}/reconciliations", &Handler::start);
  routes.Get("/accounts/{accountID}/reconciliations", &Handler::listByAccount, platform::WriteInternalError);
  // Has the same shape as /reconciliations/{id} below; taken as an id, "statement-status" would be
  // refused.
  routes.Get("/reconciliations/statement-status", &Handler::statementStatus, platform::WriteInternalError);
  routes.Get("/reconciliations/{id}", &Handler::get);
  routes.Put("/reconciliations/{id}/dates", &Handler::updateDates);
  routes.Put("/reconciliations/{id}/balances", &Handler::updateBalances);
  routes.Post("/reconciliations/{id}/finish", &Handler::finish);
  routes.Delete("/reconciliations/{id}", &Handler::delete_);
}

// Entries with a number set just the status, while entries with a function write the whole answer.
void Handler::writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrBalanceMismatch, writeMismatch},
                               {&ErrStartingBalanceMismatch, writeMismatch},
                               {&ErrOverlappingReconciliation, writeWholeMessage},
                               {&ErrAccountNotFound, 404},
                               {&ErrNotFound, 404},
                               {&ErrInvalidDate, 400},
                               {&ErrInvalidDateRange, 400},
                               {&ErrAlreadyCompleted, 409},
                           });
}

void Handler::start(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  auto body = platform::DecodeBody<startRequest>(r);
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  // Filled by position: the two balances share a type, so swapping them would still compile. The
  // empty last field is the source, meaning "manual".
  StartParams p{body.StatementDate, body.StatementStartDate.value_or(""), body.StartingBalanceCents,
                body.StatementEndingBalanceCents, ""};
  platform::WriteJSON(w, 201, svc_.Start(r.ctx, caller.BookID, account, caller.ID, p));
}

// An account of another book gives an empty list, not a 404.
void Handler::listByAccount(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid account = platform::PathUUID(r, "accountID", "invalid account id");
  platform::WriteJSON(w, 200, svc_.ListByAccount(r.ctx, auth::RequireUser(r).BookID, account));
}

void Handler::statementStatus(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.StatementStatus(r.ctx, auth::RequireUser(r).BookID, now_()));
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid reconciliation id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

// The dates go on as text and are checked behind the service call, so an unknown id with a bad
// date gives 404, not 400.
void Handler::updateDates(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid reconciliation id");
  auto body = platform::DecodeBody<updateDatesRequest>(r);
  UpdateDatesParams p{body.StatementDate, body.StatementStartDate.value_or("")};
  platform::WriteJSON(w, 200, svc_.UpdateDates(r.ctx, auth::RequireUser(r).BookID, id, p));
}

void Handler::updateBalances(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid reconciliation id");
  auto body = platform::DecodeBody<updateBalancesRequest>(r);
  UpdateBalancesParams p{body.StartingBalanceCents, body.StatementEndingBalanceCents};
  platform::WriteJSON(w, 200, svc_.UpdateBalances(r.ctx, auth::RequireUser(r).BookID, id, p));
}

void Handler::finish(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid reconciliation id");
  auto body = platform::DecodeBody<finishRequest>(r);
  std::vector<Uuid> ids;
  ids.reserve(body.TransactionIDs.size());
  // All ids are parsed before the service runs, so one bad id refuses the request with nothing
  // marked. Duplicates pass through.
  for (const std::string& text : body.TransactionIDs) {
    auto parsed = platform::ParseUUID(text);
    if (!parsed) return platform::WriteError(w, 400, "invalid transaction id in transactionIds");
    ids.push_back(*parsed);
  }
  platform::WriteJSON(w, 200, svc_.Finish(r.ctx, auth::RequireUser(r).BookID, id, ids));
}

void Handler::delete_(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid reconciliation id");
  svc_.Delete(r.ctx, auth::RequireUser(r).BookID, id);
  // Reached only when Delete has not thrown, so a failure can still set its own status.
  w.WriteHeader(204);
}

}  // namespace zorv::reconciliation
