#pragma once
// Who is signed in on a request, as the session check leaves it on the
// request for the handlers behind it: the user and the active book. The
// session check of the authentication package fills it beside its own
// record (auth::UserFromContext), so packages that cannot depend on
// authentication (jobs) still know the caller.

#include "internal/platform/http/http.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::platform {

struct Identity {
  Uuid ID;      // the user
  Uuid BookID;  // the book the user works in
};

inline constexpr std::string_view kIdentityKey = "session.identity";

// The identity of the request, or null when nobody is signed in.
inline const Identity* IdentityOf(const Request& r) { return r.Value<Identity>(std::string(kIdentityKey)); }
inline void SetIdentity(Request& r, const Identity& who) { r.SetValue(std::string(kIdentityKey), who); }

// The household of the signed-in user, or null: whose share of the server's
// resources the request takes.
inline constexpr std::string_view kHouseholdKey = "session.household";
inline const Uuid* HouseholdOf(const Request& r) { return r.Value<Uuid>(std::string(kHouseholdKey)); }
inline void SetHousehold(Request& r, const Uuid& household) { r.SetValue(std::string(kHouseholdKey), household); }

}  // namespace zorv::platform
