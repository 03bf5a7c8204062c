/*
 * Makes signed-in members for tests through the service's own repository and session calls,
 * without hashing a password or applying the password rules. The free functions forward to
 * TestAccess, the one place here that touches svc.repo_; OpenSession alone goes straight to
 * CreateSession. Each way of making a member ends in Signed: NewMember passes the new household's
 * own book, while SetUp and Accept go through Landed, which looks up the landing book first.
 */
#include "internal/auth/testing.hpp"

namespace zorv::auth {

struct TestAccess {
  static testing::Member NewMember(Service& svc, const platform::Context& ctx, const std::string& email) {
    NewHousehold made = svc.repo_->CreateUserWithHousehold(ctx, email, std::nullopt, email + "'s household", "admin");
    return Signed(svc, ctx, made.User.ID, made.Book.ID);
  }

  // Skips the checks Service::Setup makes before its insert, so it works with password sign-in
  // turned off; the hash is stored as given.
  static testing::Member SetUp(Service& svc, const platform::Context& ctx, const std::string& email,
                               const std::string& passwordHash) {
    std::optional<NewHousehold> made =
        svc.repo_->CreateFirstUserWithHousehold(ctx, email, passwordHash, email + "'s household", "admin");
    // No value means the installation already has its first user, the same case in which Setup
    // throws this error.
    if (!made) throw platform::Error(ErrSetupComplete);
    return Landed(svc, ctx, made->User);
  }

  static testing::Member Accept(Service& svc, const platform::Context& ctx, const std::string& token,
                                const std::string& passwordHash) {
    Invitation inv = svc.LookupInvitation(ctx, token);
    return Landed(svc, ctx, svc.repo_->ActivateInvitedUser(ctx, inv.ID, inv.UserID, passwordHash));
  }

  // A session on the user's landing book, as a sign-in opens.
  static testing::Member Landed(Service& svc, const platform::Context& ctx, const User& user) {
    return Signed(svc, ctx, user.ID, svc.LandingBookID(ctx, user.HouseholdID));
  }

  // A browser session of the user on `book`.
  static testing::Member Signed(Service& svc, const platform::Context& ctx, const platform::Uuid& user,
                                const platform::Uuid& book) {
    Service::NewSession s = svc.CreateSession(ctx, user, book, "test", "");
    // The caller is read back from the token just issued, so `who` is what the service itself
    // makes of that session.
    return testing::Member{svc.authenticatedUserForSession(ctx, s.Token, false), s.Token};
  }
};

namespace testing {

Member NewMember(Service& svc, const platform::Context& ctx, const std::string& email) {
  return TestAccess::NewMember(svc, ctx, email);
}

// Has to remain a hash of kFixedPassword: if either is changed alone, signing in with the pair
// ends in ErrInvalidCredentials. The costs are written out, so they do not follow a change to
// argonMemory, argonTime or argonThreads.
const char* const kFixedPasswordHash =
    "$argon2id$v=19$m=65536,t=1,p=4$8gQbeH+U+mRW7ezw+BcVnQ$S9dflDwp08BR3FRscNx1CBAz0AgeyC3uJWa5MNSBr74";

Member SetUpWithHash(Service& svc, const platform::Context& ctx, const std::string& email,
                     const std::string& passwordHash) {
  return TestAccess::SetUp(svc, ctx, email, passwordHash);
}

Member AcceptInvitationWithHash(Service& svc, const platform::Context& ctx, const std::string& token,
                                const std::string& passwordHash) {
  return TestAccess::Accept(svc, ctx, token, passwordHash);
}

std::string OpenSession(Service& svc, const platform::Context& ctx, const platform::Uuid& userID,
                        const platform::Uuid& bookID) {
  return svc.CreateSession(ctx, userID, bookID, "test", "").Token;
}

}  // namespace testing
}  // namespace zorv::auth
