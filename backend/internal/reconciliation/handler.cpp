#include "internal/reconciliation/handler.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::reconciliation {

namespace {

struct startRequest {
  std::string StatementDate;
  std::optional<std::string> StatementStartDate;
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(startRequest, (),
                      (StatementDate, StatementStartDate, StartingBalanceCents, StatementEndingBalanceCents))
ZORV_JSON_RULES(startRequest, platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate"),
                platform::json::Rename("StartingBalanceCents", "startingBalanceCents"),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"))

struct updateDatesRequest {
  std::string StatementDate;
  std::optional<std::string> StatementStartDate;
};
BOOST_DESCRIBE_STRUCT(updateDatesRequest, (), (StatementDate, StatementStartDate))
ZORV_JSON_RULES(updateDatesRequest, platform::json::Rename("StatementDate", "statementDate"),
                platform::json::Rename("StatementStartDate", "statementStartDate"))

struct updateBalancesRequest {
  int64_t StartingBalanceCents = 0;
  int64_t StatementEndingBalanceCents = 0;
};
BOOST_DESCRIBE_STRUCT(updateBalancesRequest, (), (StartingBalanceCents, StatementEndingBalanceCents))
ZORV_JSON_RULES(updateBalancesRequest, platform::json::Rename("StartingBalanceCents", "startingBalanceCents"),
                platform::json::Rename("StatementEndingBalanceCents", "statementEndingBalanceCents"))

struct finishRequest {
  std::vector<std::string> TransactionIDs;
};
BOOST_DESCRIBE_STRUCT(finishRequest, (), (TransactionIDs))
ZORV_JSON_RULES(finishRequest, platform::json::Rename("TransactionIDs", "transactionIds"))

// 409 with the four keys of a balance refusal, written in key order.
void writeMismatch(platform::ResponseWriter& w, const platform::Error& err) {
  int64_t expected = 0;
  int64_t actual = 0;
  int64_t delta = 0;
  if (const auto* b = err.Payload<BalanceMismatchError>()) {
    expected = b->ExpectedCents, actual = b->ActualCents, delta = b->DeltaCents();
  } else if (const auto* s = err.Payload<StartingBalanceMismatchError>()) {
    expected = s->ExpectedCents, actual = s->ActualCents, delta = s->DeltaCents();
  }
  const std::map<std::string, boost::json::value> body{
      {"error", boost::json::value(err.Message())},
      {"expectedCents", boost::json::value(expected)},
      {"actualCents", boost::json::value(actual)},
      {"deltaCents", boost::json::value(delta)},
  };
  platform::WriteJSON(w, 409, body);
}

void writeWholeMessage(platform::ResponseWriter& w, const platform::Error& err) {
  platform::WriteError(w, 409, err.Message());
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(platform::ResponseWriter&, platform::Request&)) {
    return [this, fn](platform::ResponseWriter& w, platform::Request& req) { (this->*fn)(w, req); };
  };
  r.Post("/accounts/{accountID}/reconciliations", route(&Handler::start));
  r.Get("/accounts/{accountID}/reconciliations", route(&Handler::listByAccount));
  r.Get("/reconciliations/statement-status", route(&Handler::statementStatus));
  r.Get("/reconciliations/{id}", route(&Handler::get));
  r.Put("/reconciliations/{id}/dates", route(&Handler::updateDates));
  r.Put("/reconciliations/{id}/balances", route(&Handler::updateBalances));
  r.Post("/reconciliations/{id}/finish", route(&Handler::finish));
  r.Delete("/reconciliations/{id}", route(&Handler::delete_));
}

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
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  startRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    const auth::AuthenticatedUser& caller = auth::RequireUser(r);
    StartParams p{body.StatementDate, body.StatementStartDate.value_or(""), body.StartingBalanceCents,
                  body.StatementEndingBalanceCents, ""};
    platform::WriteJSON(w, 201, svc_.Start(r.ctx, caller.BookID, *account, caller.ID, p));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::listByAccount(platform::ResponseWriter& w, platform::Request& r) {
  auto account = platform::URLParamUUIDOr400(w, r, "accountID", "invalid account id");
  if (!account) return;
  try {
    platform::WriteJSON(w, 200, svc_.ListByAccount(r.ctx, auth::RequireUser(r).BookID, *account));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::statementStatus(platform::ResponseWriter& w, platform::Request& r) {
  try {
    platform::WriteJSON(w, 200, svc_.StatementStatus(r.ctx, auth::RequireUser(r).BookID, now_()));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid reconciliation id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::updateDates(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid reconciliation id");
  if (!id) return;
  updateDatesRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    UpdateDatesParams p{body.StatementDate, body.StatementStartDate.value_or("")};
    platform::WriteJSON(w, 200, svc_.UpdateDates(r.ctx, auth::RequireUser(r).BookID, *id, p));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::updateBalances(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid reconciliation id");
  if (!id) return;
  updateBalancesRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    UpdateBalancesParams p{body.StartingBalanceCents, body.StatementEndingBalanceCents};
    platform::WriteJSON(w, 200, svc_.UpdateBalances(r.ctx, auth::RequireUser(r).BookID, *id, p));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::finish(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid reconciliation id");
  if (!id) return;
  finishRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  std::vector<Uuid> ids;
  ids.reserve(body.TransactionIDs.size());
  for (const std::string& text : body.TransactionIDs) {
    auto parsed = platform::ParseUUID(text);
    if (!parsed) return platform::WriteError(w, 400, "invalid transaction id in transactionIds");
    ids.push_back(*parsed);
  }
  try {
    platform::WriteJSON(w, 200, svc_.Finish(r.ctx, auth::RequireUser(r).BookID, *id, ids));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::delete_(platform::ResponseWriter& w, platform::Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid reconciliation id");
  if (!id) return;
  try {
    svc_.Delete(r.ctx, auth::RequireUser(r).BookID, *id);
    w.WriteHeader(204);
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

}  // namespace zorv::reconciliation
