#pragma once
// What the reminder tests stand on: a household with members made through
// the authentication service, accounts and reconciliations made through their
// services, all on a test's own database. For tests only.

#include <memory>
#include <optional>
#include <string>

#include "db/testing/dbtest.hpp"
#include "internal/accounts/service.hpp"
#include "internal/auth/service.hpp"
#include "internal/auth/testing.hpp"
#include "internal/config/config.hpp"
#include "internal/notifications/notifications.hpp"
#include "internal/reconciliation/service.hpp"

namespace zorv::notifications::testing {

// 2025-03-15 in a zone ten hours behind UTC, though already 2025-03-16 in UTC:
// a test that read the day in UTC would be a day out.
inline Timestamp PinnedNow() { return *Timestamp::ParseRFC3339("2025-03-16T05:00:00Z"); }
inline Date PinnedZone(Timestamp t) { return (t - std::chrono::hours(10)).UTCDate(); }

class Household {
 public:
  explicit Household(db::Database& database, const platform::Context& ctx = platform::Context::Background())
      : ctx_(ctx),
        auth_(auth::Service::NewService(
            ctx, auth::NewRepository(database),
            config::Load([](const std::string&) -> std::optional<std::string> { return std::nullopt; }), auth::Hooks{},
            nullptr)),
        accounts_(accounts::NewRepository(database)),
        reconciliations_(reconciliation::NewRepository(database), accounts_) {}

  // A new household with its administrator at `email`, signed in.
  auth::testing::Member NewHousehold(const std::string& email) {
    return auth::testing::NewMember(*auth_, ctx_, email);
  }
  // A member of `admin`'s household: invited, and unless `pending`, signed in
  // after accepting the invitation.
  auth::testing::Member Invite(const auth::testing::Member& admin, const std::string& email, bool pending = false) {
    const auth::InvitationResult inv = auth_->InviteUser(ctx_, admin.who, email, "http://localhost");
    if (pending) {
      return {auth::AuthenticatedUser{
                  .ID = inv.User.ID, .Email = email, .HouseholdID = admin.who.HouseholdID, .BookID = admin.who.BookID},
              {}};
    }
    const std::string& url = inv.InvitationURL;
    return auth::testing::AcceptInvitationWithHash(*auth_, ctx_, url.substr(url.find("token=") + 6),
                                                   auth::testing::kFixedPasswordHash);
  }
  void Disable(const auth::testing::Member& admin, const Uuid& user) {
    auth_->DisableUser(ctx_, admin.who, user, "127.0.0.1", "test");
  }

  Uuid Account(const Uuid& book, const std::string& name, const std::string& type,
               std::optional<int32_t> statementDay, std::optional<int32_t> paymentDay = std::nullopt) {
    return accounts_.Create(ctx_, book, accounts::CreateParams{name, type, std::nullopt, statementDay, paymentDay}).ID;
  }
  void Archive(const Uuid& book, const Uuid& account) { accounts_.SetArchived(ctx_, book, account, true); }

  // A reconciliation of the account at this statement date with no
  // transactions; finished unless `inProgress`.
  void Reconcile(const auth::testing::Member& m, const Uuid& account, const std::string& date, bool inProgress = false) {
    const reconciliation::Result r =
        reconciliations_.Start(ctx_, m.who.BookID, account, m.who.ID, reconciliation::StartParams{date, "", 0, 0, ""});
    if (!inProgress) reconciliations_.Finish(ctx_, m.who.BookID, r.Reconciliation.ID, {});
  }

 private:
  platform::Context ctx_;
  std::shared_ptr<auth::Service> auth_;
  accounts::Service accounts_;
  reconciliation::Service reconciliations_;
};

}  // namespace zorv::notifications::testing
