#include "internal/accounts/handler.hpp"

#include <optional>

#include "internal/platform/http/identity.hpp"

namespace zorv::accounts {

namespace {

// The caller of a request: the active book of every operation and the user.
struct Caller {
  Uuid BookID;
  Uuid ID;
};
Caller callerOf(const platform::Request& r) {
  const platform::Identity* who = platform::IdentityOf(r);
  if (!who) throw platform::Error::Plain("no signed-in user behind the session check");
  return {who->BookID, who->ID};
}

// Reads a path identifier; a malformed one answers 400 with `message`.
std::optional<Uuid> pathID(platform::ResponseWriter& w, const platform::Request& r, std::string_view name,
                           std::string_view message) {
  try {
    return platform::URLParamUUID(r, name);
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, message);
    return std::nullopt;
  }
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(platform::ResponseWriter&, platform::Request&)) {
    return [this, fn](platform::ResponseWriter& w, platform::Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/accounts/{id}", route(&Handler::get));
}

void Handler::writeAccountError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrNotFound, 404},
                           });
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  auto id = pathID(w, r, "id", "invalid account id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.Get(r.ctx, callerOf(r).BookID, *id));
  } catch (...) {
    writeAccountError(w, r, std::current_exception());
  }
}

}  // namespace zorv::accounts
