#include "internal/auth/testing.hpp"

namespace zorv::auth {

struct TestAccess {
  static testing::Member NewMember(Service& svc, const platform::Context& ctx, const std::string& email) {
    NewHousehold made = svc.repo_->CreateUserWithHousehold(ctx, email, std::nullopt, email + "'s household", "admin");
    svc.fireHouseholdCreated(ctx, made.Book.ID);
    Service::NewSession s = svc.CreateSession(ctx, made.User.ID, made.Book.ID, "test", "");
    return testing::Member{svc.authenticatedUserForSession(ctx, s.Token, false), s.Token};
  }
};

namespace testing {

Member NewMember(Service& svc, const platform::Context& ctx, const std::string& email) {
  return TestAccess::NewMember(svc, ctx, email);
}

std::string OpenSession(Service& svc, const platform::Context& ctx, const platform::Uuid& userID,
                        const platform::Uuid& bookID) {
  return svc.CreateSession(ctx, userID, bookID, "test", "").Token;
}

}  // namespace testing
}  // namespace zorv::auth
