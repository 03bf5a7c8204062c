/*
 * Answers the HTTP routes under /users: each handler method reads what it needs from the request,
 * makes one call on the service and writes the result as JSON, or an empty 204 where there is none
 * to show. Mount ties the methods to their paths and puts the desktop check in front of each. The
 * methods catch nothing; a failure leaves them as an exception, and writeErr turns it into a
 * status through kErrors. No role is checked here: the caller goes along with each service call.
 */
#include "internal/users/handler.hpp"

#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::users {

namespace {

struct inviteRequest {
  std::string email;
};
// Boost.Describe knows only the members listed here, so a field added to the struct must be added
// to this list too.
BOOST_DESCRIBE_STRUCT(inviteRequest, (), (email))

struct roleRequest {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(roleRequest, (), (role))

// The answer carries the error's full message, wrapping words included.
template <int Status>
void withMessage(platform::ResponseWriter& w, const platform::Error& e) {
  platform::WriteError(w, Status, e.Message());
}

// Tried in this order.
const platform::ErrorStatus kErrors[] = {
    {&ErrNotAdmin, withMessage<403>},
    {&ErrSelfReset, withMessage<403>},
    {&ErrSelfClear, withMessage<403>},
    {&auth::ErrCannotDisableSelf, withMessage<403>},
    {&auth::ErrAccountRevoked, withMessage<409>},
    {&auth::ErrInvitationAlreadyAccepted, withMessage<409>},
    {&auth::ErrMemberHasRecords, withMessage<409>},
    {&ErrUserNotFound, withMessage<404>},
    {&auth::ErrUserNotFound, withMessage<404>},
    {&ErrLastAdmin, withMessage<409>},
    {&auth::ErrLastAdmin, withMessage<409>},
    {&auth::ErrEmailTaken, withMessage<409>},
    {&ErrInvalidEmail, withMessage<400>},
    {&ErrInvalidRole, withMessage<400>},
};

void writeErr(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err), kErrors);
}

// The caller; a request without one acts as a caller with no role.
auth::AuthenticatedUser Caller(const platform::Request& r) {
  return auth::UserFromContext(r).value_or(auth::AuthenticatedUser{});
}

// The user id of the path, in its hyphenated form only.
platform::Uuid userID(const platform::Request& r) {
  auto id = platform::Uuid::Parse(r.URLParam("id"));
  // ErrBadRequest has no row in kErrors; its status is not chosen in that table.
  if (!id) throw platform::Error(platform::ErrBadRequest, "invalid user id");
  return *id;
}

}  // namespace

std::unique_ptr<Handler> NewHandler(std::shared_ptr<Service> svc, bool desktop) {
  return std::make_unique<Handler>(std::move(svc), desktop);
}

void Handler::Mount(platform::Router& r) const {
  // Desktop mode has no other users: every route answers 404.
  const platform::Routes<const Handler> routes(r, *this, writeErr);
  // Holds routes by reference, which is fine only because bind is used within Mount; the inner
  // lambda outlives Mount and so copies fn.
  auto bind = [&routes](auto fn) {
    return routes.Guard([fn](const Handler& h, platform::ResponseWriter& w, platform::Request& req) {
      // Comes before fn, so in desktop mode even a malformed id or body gets the 404.
      if (h.desktop_) return platform::WriteError(w, 404, "not found");
      // std::invoke takes both forms of fn: a pointer to a member such as &Handler::list, and the
      // lambda made by access.
      std::invoke(fn, h, w, req);
    });
  };
  // setAccess has one parameter more than a route's method, so the flag is fixed here: /disable
  // binds true, /enable false.
  auto access = [&bind](bool disable) {
    return bind([disable](const Handler& h, platform::ResponseWriter& w, platform::Request& req) {
      h.setAccess(w, req, disable);
    });
  };
  r.Get("/users", bind(&Handler::list));
  r.Post("/users/invitations", bind(&Handler::invite));
  r.Post("/users/{id}/reset", bind(&Handler::reset));
  r.Put("/users/{id}/role", bind(&Handler::setRole));
  r.Post("/users/{id}/disable", access(true));
  r.Post("/users/{id}/enable", access(false));
  r.Delete("/users/{id}/invitation", bind(&Handler::withdrawInvitation));
  r.Post("/users/{id}/factors/clear", bind(&Handler::clearFactors));
  r.Get("/users/signins", bind(&Handler::signins));
}

void Handler::list(platform::ResponseWriter& w, platform::Request& r) const {
  platform::WriteJSON(w, 200, svc_->List(r.ctx, Caller(r)));
}

void Handler::invite(platform::ResponseWriter& w, platform::Request& r) const {
  const auto req = platform::DecodeBody<inviteRequest>(r);
  platform::WriteJSON(w, 201, svc_->Invite(r.ctx, Caller(r), req.email, platform::BaseURL(r)));
}

void Handler::reset(platform::ResponseWriter& w, platform::Request& r) const {
  const platform::Uuid id = userID(r);
  platform::WriteJSON(w, 200, svc_->Reset(r.ctx, Caller(r), id, platform::BaseURL(r)));
}

void Handler::setRole(platform::ResponseWriter& w, platform::Request& r) const {
  // The id is read before the body, so a request with both malformed fails on the id.
  const platform::Uuid id = userID(r);
  const auto req = platform::DecodeBody<roleRequest>(r);
  platform::WriteJSON(w, 200, svc_->SetRole(r.ctx, Caller(r), id, req.role));
}

void Handler::setAccess(platform::ResponseWriter& w, platform::Request& r, bool disable) const {
  const platform::Uuid id = userID(r);
  std::string ip = platform::ClientIPFromContext(r);
  std::string agent = r.headers.Get("User-Agent");
  auth::AuthenticatedUser caller = Caller(r);
  // Both branches of the conditional must have a common type, so Disable and Enable have to keep
  // compatible results.
  platform::WriteJSON(
      w, 200, disable ? svc_->Disable(r.ctx, caller, id, ip, agent) : svc_->Enable(r.ctx, caller, id, ip, agent));
}

void Handler::withdrawInvitation(platform::ResponseWriter& w, platform::Request& r) const {
  // The 204 is written only after the service returns; when it throws, no status has been sent and
  // writeErr can still choose one.
  svc_->WithdrawInvitation(r.ctx, Caller(r), userID(r));
  w.WriteHeader(204);
}

void Handler::clearFactors(platform::ResponseWriter& w, platform::Request& r) const {
  const platform::Uuid id = userID(r);
  svc_->ClearFactors(r.ctx, Caller(r), id, platform::ClientIPFromContext(r), r.headers.Get("User-Agent"));
  w.WriteHeader(204);
}

void Handler::signins(platform::ResponseWriter& w, platform::Request& r) const {
  platform::WriteJSON(w, 200, svc_->Signins(r.ctx, Caller(r)));
}

}  // namespace zorv::users
