// The member operations of the authentication store that must hold under
// concurrency, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "db/testing/dbtest.hpp"
#include "internal/auth/errors.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"

namespace zorv::auth {
namespace {

using platform::Timestamp;
using platform::Uuid;

// The base class depends on E, so its members have to be reached through this->; a bare name would
// not be looked up there.
template <class E>
class MemberStoreTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // The base may have skipped this engine or failed to set it up, and returning from its SetUp
    // does not end this one. The database must not be used then.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    repo_ = NewRepository(this->DB());
    home_ = repo_->CreateUserWithHousehold(this->ctx_, "a@example.org", std::string("hash"), "Home", "admin");
  }

  // An active member of the household with `role`.
  User Member(const std::string& email, const std::string& role) {
    // A new member starts as an invited user, so it has to be activated and given its role in
    // separate steps.
    User u = repo_->CreateInvitedUser(this->ctx_, home_.User.HouseholdID, email);
    repo_->SetUserActive(this->ctx_, u.HouseholdID, u.ID);
    return repo_->SetUserRole(this->ctx_, u.HouseholdID, u.ID, role);
  }

  // Runs both at once; how many returned without throwing, and whether every
  // throw was `expected`.
  int Race(const std::function<void()>& a, const std::function<void()>& b, const platform::ErrorCode& expected) {
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    // Both threads spin until go is set, so the two calls start as close together as possible.
    // Only platform::Error is caught; anything else would leave the thread function and end the
    // test program.
    auto run = [&](const std::function<void()>& f) {
      while (!go) std::this_thread::yield();
      try {
        f();
        ++ok;
      } catch (const platform::Error& e) {
        EXPECT_TRUE(e.Is(expected)) << e.what();
      }
    };
    std::thread t1(run, a), t2(run, b);
    go = true;
    t1.join();
    t2.join();
    // Both threads are joined by now, so the count is final: 0, 1 or 2.
    return ok;
  }

  std::unique_ptr<Repository> repo_;
  NewHousehold home_;
};
ZORV_ENGINE_TEST_SUITE(MemberStoreTest);

TYPED_TEST(MemberStoreTest, TwoAdministratorsRemovingEachOtherLeaveOneActive) {
  const Uuid h = this->home_.User.HouseholdID;
  const User a = this->home_.User;
  const User b = this->Member("b@example.org", "admin");
  // Which call wins depends on timing, so the race is repeated. Even rounds set two demotions
  // against each other, odd rounds a demotion against a disabling.
  for (int round = 0; round < 10; ++round) {
    auto demoteA = [&] { this->repo_->SetUserRoleKeepingAdmin(this->ctx_, h, a.ID, "user"); };
    auto demoteB = [&] { this->repo_->SetUserRoleKeepingAdmin(this->ctx_, h, b.ID, "user"); };
    auto disableB = [&] { this->repo_->DisableUserKeepingAdmin(this->ctx_, h, b.ID); };
    bool disabling = round % 2 == 1;
    // A result of 2 would leave the household without an administrator, and 0 would mean that each
    // call blocked the other.
    EXPECT_EQ(this->Race(demoteA, disabling ? std::function<void()>(disableB) : demoteB, ErrLastAdmin), 1);
    EXPECT_EQ(this->repo_->CountAdmins(this->ctx_, h, Uuid{}), 1) << "round " << round;
    // Both administrators again for the next round.
    this->repo_->SetUserActive(this->ctx_, h, b.ID);
    // The plain SetUserRole is used to restore the roles.
    this->repo_->SetUserRole(this->ctx_, h, a.ID, "admin");
    this->repo_->SetUserRole(this->ctx_, h, b.ID, "admin");
  }
  // Alone, the last one is kept whichever way it is asked.
  this->repo_->SetUserRoleKeepingAdmin(this->ctx_, h, b.ID, "user");
  // b was demoted just above, so a is now the only administrator.
  EXPECT_THAT([&] { this->repo_->SetUserRoleKeepingAdmin(this->ctx_, h, a.ID, "user"); },
              dbtest::ThrowsCode(ErrLastAdmin));
  EXPECT_THAT([&] { this->repo_->DisableUserKeepingAdmin(this->ctx_, h, a.ID); }, dbtest::ThrowsCode(ErrLastAdmin));
  // The refused disabling must not have changed the status on its way out.
  EXPECT_EQ(this->repo_->GetUser(this->ctx_, a.ID).Status, "active");
}

TYPED_TEST(MemberStoreTest, AnInvitationIsAcceptedOnce) {
  const Uuid h = this->home_.User.HouseholdID;
  for (int round = 0; round < 10; ++round) {
    User u = this->repo_->CreateInvitedUser(this->ctx_, h, "invited" + std::to_string(round) + "@example.org");
    // The token behind the hash is not kept, as the test activates by the invitation's id.
    Invitation inv = this->repo_->CreateInvitation(this->ctx_, u.ID, h, hashToken(Uuid::New().String()),
                                                   Timestamp::Now() + std::chrono::hours(1), this->home_.User.ID);
    // hash is captured by value because the parameter is gone when the returned lambda runs. The
    // references to inv and u hold, since Race joins its threads before the round ends.
    auto accept = [&](const char* hash) {
      return [&, hash] { this->repo_->ActivateInvitedUser(this->ctx_, inv.ID, u.ID, hash); };
    };
    EXPECT_EQ(this->Race(accept("first"), accept("second"), ErrInvitationInvalid), 1);
    EXPECT_EQ(this->repo_->GetUser(this->ctx_, u.ID).Status, "active");
    // The invitation stays used after the race, not just during it.
    EXPECT_THAT([&] { this->repo_->ActivateInvitedUser(this->ctx_, inv.ID, u.ID, "third"); },
                dbtest::ThrowsCode(ErrInvitationInvalid));
  }
}

}  // namespace
}  // namespace zorv::auth
