// The bank-sync routes.

#include "internal/simplefin/handler.hpp"

#include "internal/accounts/accounts.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/transactions/transactions.hpp"

namespace zorv::simplefin {

namespace {

// Turns HTTP requests under /simplefin into calls on the service behind svc_ and writes what it
// returns as JSON. Mount binds each path to a method; a method takes the signed-in user, then the
// path id and the body where the route has them, and makes one service call. Failures travel as
// exceptions: no handler catches them, and writeSimplefinError turns them into a status and a
// body. The request structs are described to Boost so that their JSON fields are matched by member
// name, so renaming a member changes the API.
struct connectRequest {
  std::string setupToken;
  // A body without this field asks for no replacement, so a second connect is refused with 409
  // until the caller confirms.
  bool confirmReplace = false;
};
BOOST_DESCRIBE_STRUCT(connectRequest, (), (setupToken, confirmReplace))

struct linkRequest {
  std::string accountId;
};
BOOST_DESCRIBE_STRUCT(linkRequest, (), (accountId))

struct createAccountRequest {
  std::string name;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(createAccountRequest, (), (name, type))

struct decisionRequest {
  std::string decision;
};
BOOST_DESCRIBE_STRUCT(decisionRequest, (), (decision))

struct tooSoonBody {
  std::string error;
  int64_t retryAfterSeconds = 0;
};
BOOST_DESCRIBE_STRUCT(tooSoonBody, (), (error, retryAfterSeconds))

void writeTooSoon(platform::ResponseWriter& w, const platform::Error& e) {
  // The payload pointer can be null; the answer then says to wait 1 second, so that the client
  // still gets a usable number.
  const auto* p = e.Payload<SyncTooSoon>();
  platform::WriteJSON(w, 429, tooSoonBody{std::string(e.OwnMessage()), p ? p->Seconds() : 1});
}

// Reads the {id} segment, so it works just for routes whose pattern in Mount names it "id". A
// segment that is no uuid is answered with 400 before the service is called.
Uuid idParam(const platform::Request& r) { return platform::PathUUID(r, "id", "invalid id"); }

}  // namespace

void Handler::Mount(platform::Router& r) {
  // Handing over the error writer here gives every route below the same mapping from exception to
  // status.
  platform::Routes<Handler> routes(r, *this, &Handler::writeSimplefinError);
  routes.Get("/simplefin", &Handler::connection);
  routes.Delete("/simplefin", &Handler::disconnect);
  routes.Post("/simplefin/connect", &Handler::connect);
  routes.Get("/simplefin/accounts", &Handler::listAccounts);
  routes.Put("/simplefin/accounts/{id}/link", &Handler::link);
  routes.Delete("/simplefin/accounts/{id}/link", &Handler::unlink);
  routes.Post("/simplefin/accounts/{id}/create-account", &Handler::createAccount);
  routes.Post("/simplefin/accounts/{id}/ignore", &Handler::ignore);
  routes.Post("/simplefin/sync", &Handler::sync);
  // This path also fits the shape of runs/{id}. It has to reach latestRun: "latest" is no uuid,
  // and idParam would refuse it.
  routes.Get("/simplefin/runs/latest", &Handler::latestRun);
  routes.Get("/simplefin/runs/{id}", &Handler::run);
  routes.Get("/simplefin/review", &Handler::review);
  routes.Post("/simplefin/review/{id}/decide", &Handler::decide);
}

void Handler::connection(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.Connection(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::disconnect(platform::ResponseWriter& w, platform::Request& r) {
  svc_.Disconnect(r.ctx, auth::RequireUser(r));
  w.WriteHeader(204);
}

void Handler::connect(platform::ResponseWriter& w, platform::Request& r) {
  const auto& user = auth::RequireUser(r);
  auto body = platform::DecodeBody<connectRequest>(r);
  platform::WriteJSON(w, 200, svc_.Connect(r.ctx, user, body.setupToken, body.confirmReplace));
}

void Handler::listAccounts(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.ListReportedAccounts(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::link(platform::ResponseWriter& w, platform::Request& r) {
  const auto& user = auth::RequireUser(r);
  const Uuid id = idParam(r);
  auto body = platform::DecodeBody<linkRequest>(r);
  // The path id is read before the body, so with both wrong the caller hears about the path first.
  // Each has its own message.
  const Uuid account = platform::ParseRequestUUID(body.accountId, "accountId must be a uuid");
  platform::WriteJSON(w, 200, svc_.Link(r.ctx, user, id, account));
}

void Handler::unlink(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = idParam(r);
  platform::WriteJSON(w, 200, svc_.Unlink(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::createAccount(platform::ResponseWriter& w, platform::Request& r) {
  const auto& user = auth::RequireUser(r);
  const Uuid id = idParam(r);
  // Stays with empty strings when nothing is decoded below. A request that has a body but no
  // Content-Length header is decoded, since just the literal "0" skips it.
  createAccountRequest body;
  // A request that declares an empty body sends no fields: both come from the bank.
  if (r.body && r.headers.Get("Content-Length") != "0") body = platform::DecodeBody<createAccountRequest>(r);
  platform::WriteJSON(w, 201, svc_.CreateAndLink(r.ctx, user, id, body.name, body.type));
}

void Handler::ignore(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = idParam(r);
  platform::WriteJSON(w, 200, svc_.Ignore(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::sync(platform::ResponseWriter& w, platform::Request& r) {
  // 202, not 200: the sync goes on as a job after this answer, which carries the jobId and runId
  // to poll.
  platform::WriteJSON(w, 202, svc_.StartSync(r.ctx, auth::RequireUser(r)));
}

void Handler::latestRun(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.LatestRun(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::run(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = idParam(r);
  // The book goes along with the id, so the run is looked up for the caller's book and not by id
  // alone.
  platform::WriteJSON(w, 200, svc_.GetRun(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::review(platform::ResponseWriter& w, platform::Request& r) {
  platform::WriteJSON(w, 200, svc_.GetReview(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::decide(platform::ResponseWriter& w, platform::Request& r) {
  const auto& user = auth::RequireUser(r);
  const Uuid id = idParam(r);
  auto body = platform::DecodeBody<decisionRequest>(r);
  platform::WriteJSON(w, 200, svc_.Decide(r.ctx, user, id, body.decision));
}

void Handler::writeSimplefinError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  // Pairs each known error with its answer. ErrUnauthorized is 409 and not 401, since it is the
  // bank that refused access while the caller's own session stands. An empty message, as for
  // ErrSecretKeyMissing, leaves the error's own text in place; the last string of an entry is the
  // code by which a client can tell one 409 from another.
  platform::WriteErrorFrom(
      w, r, std::move(err),
      {{&ErrSyncTooSoon, &writeTooSoon},
       {&ErrForbidden, 403},
       {&ErrNotConnected, 404},
       {&ErrAccountNotFound, 404},
       {&ErrBookAccountNotFound, 404},
       {&ErrRunNotFound, 404},
       {&ErrItemNotFound, 404},
       {&transactions::ErrNotFound, 404},
       {&accounts::ErrNotFound, 404},
       {&ErrAlreadyConnected, 409},
       {&ErrAccountAlreadyLinked, 409},
       {&ErrSyncRunning, 409},
       {&ErrBalanceDiffChanged, 409},
       {&ErrUnauthorized, 409},
       {&transactions::ErrTransactionLocked, 409},
       {&transactions::ErrMergeTransfer, 409},
       {&transactions::ErrTransferLegAmount, 409},
       {&transactions::ErrEnvelopeAssigned, 409},
       {&transactions::ErrMergeMultipleReconciled, 409},
       {&transactions::ErrInitialBalanceReconciled, 409},
       {&ErrInvalidSetupToken, 400},
       {&accounts::ErrInvalidType, 400},
       {&ErrTokenRejected, 422},
       {&ErrCurrencyUnsupported, 422},
       {&ErrAccountArchived, 422},
       {&ErrInvalidDecision, 422},
       {&ErrLocked, 423},
       {&platform::ErrSecretKeyMissing, 409, {}, "secret_key_missing"},
       {&platform::ErrSecretUnreadable, 409,
        "the stored SimpleFIN credential cannot be read with this server's APP_SECRET_KEY; connect again with a new "
        "setup token",
        "needs_reconnect"}});
}

}  // namespace zorv::simplefin
