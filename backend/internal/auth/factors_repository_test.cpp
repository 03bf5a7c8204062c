// The store of second factors, recovery codes, remembered browsers, the
// sign-in history and e-mail changes, on both engines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/dbtest.hpp"
#include "internal/auth/errors.hpp"
#include "internal/auth/repository.hpp"

namespace zorv::auth {
namespace {

using platform::Timestamp;
using platform::Uuid;
using std::chrono::hours;
using std::chrono::milliseconds;

// Typed on the database engine, so the same test bodies run against each engine in the suite. The
// base class depends on E, which is why the tests reach inherited and fixture members through
// this->.
template <class E>
class SecurityStoreTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked again here before DB() is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    repo_ = NewRepository(this->DB());
  }

  // Each call also creates a household, so two members are always in two different households; the
  // sign-in history test relies on that.
  User Member(const std::string& email) {
    return repo_->CreateUserWithHousehold(this->ctx_, email, std::string("hash"), email + "'s household", "admin").User;
  }

  // How many of `n` threads, started together, get true from `f`.
  template <class F>
  int Winners(int n, F f) {
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      // Threads wait on go, so that the early ones do not finish before the late ones exist.
      // Capturing locals by reference works because all threads are joined before the function
      // returns.
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // f runs on several threads at once and must not let an exception out, since one that
        // leaves a thread's function ends the whole process.
        if (f()) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    return wins;
  }

  // Whole milliseconds, as SQLite keeps times.
  Timestamp now_{Timestamp::Now().micros / 1000 * 1000};
  std::unique_ptr<Repository> repo_;
};
// TYPED_TEST needs the suite's list of types, so this has to stand before the first test.
ZORV_ENGINE_TEST_SUITE(SecurityStoreTest);

TYPED_TEST(SecurityStoreTest, AcceptsEachAuthenticatorStepOnceAndOnlyMovingForward) {
  User ada = this->Member("ada@example.org");
  SecondFactor f = this->repo_->UpsertFactor(this->ctx_, ada.ID, "totp", std::string("sealed-1"));
  EXPECT_TRUE(this->repo_->SetFactorLastStep(this->ctx_, f.ID, 100));
  // Both the step just recorded and an earlier one are refused: with 100 stored, a new step must
  // be 101 or more.
  for (int64_t step : {100, 99}) EXPECT_FALSE(this->repo_->SetFactorLastStep(this->ctx_, f.ID, step)) << step;
  EXPECT_EQ(this->repo_->GetFactors(this->ctx_, ada.ID)[0].LastStep, 100);

  // Two sign-ins that present one code at the same moment: one records its step.
  EXPECT_EQ(this->Winners(6, [&] { return this->repo_->SetFactorLastStep(this->ctx_, f.ID, 101); }), 1);

  // Enrolling again replaces the secret in place and forgets the last step.
  SecondFactor again = this->repo_->UpsertFactor(this->ctx_, ada.ID, "totp", std::string("sealed-2"));
  EXPECT_EQ(again.ID, f.ID);
  EXPECT_EQ(again.Secret, "sealed-2");
  EXPECT_FALSE(again.LastStep.has_value());
  // Step 50 is below the 101 recorded before, yet it is accepted, because the new enrolment
  // cleared the last step. Had the old value stayed, codes from the new secret could be refused.
  EXPECT_TRUE(this->repo_->SetFactorLastStep(this->ctx_, f.ID, 50));

  // An email factor is stored without a secret. It is added so that the deletion by kind below has
  // a second factor to leave alone.
  this->repo_->UpsertFactor(this->ctx_, ada.ID, "email", std::nullopt);
  EXPECT_TRUE(this->repo_->DeleteFactor(this->ctx_, ada.ID, "totp"));
  EXPECT_FALSE(this->repo_->DeleteFactor(this->ctx_, ada.ID, "totp"));
  ASSERT_EQ(this->repo_->GetFactors(this->ctx_, ada.ID).size(), 1u);
  this->repo_->DeleteFactorsForUser(this->ctx_, ada.ID);
  EXPECT_TRUE(this->repo_->GetFactors(this->ctx_, ada.ID).empty());
}

TYPED_TEST(SecurityStoreTest, SpendsARecoveryCodeOnceAndReplacesTheWholeSet) {
  User ada = this->Member("ada@example.org");
  this->repo_->ReplaceRecoveryCodes(this->ctx_, ada.ID, {"h1", "h2", "h3"});
  std::vector<RecoveryCode> codes = this->repo_->ListRecoveryCodes(this->ctx_, ada.ID);
  // ASSERT rather than EXPECT, as the lines below index into the list.
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_TRUE(this->repo_->MarkRecoveryCodeUsed(this->ctx_, codes[0].ID, this->now_));
  // The second attempt carries a later time, so a store that overwrote the first use would be
  // caught by the UsedAt check below.
  EXPECT_FALSE(this->repo_->MarkRecoveryCodeUsed(this->ctx_, codes[0].ID, this->now_ + hours(1)));
  EXPECT_EQ(this->Winners(6, [&] { return this->repo_->MarkRecoveryCodeUsed(this->ctx_, codes[1].ID, this->now_); }),
            1);
  // Three codes, less the one spent directly and the one spent by the race, leave one.
  EXPECT_EQ(this->repo_->CountUnusedRecoveryCodes(this->ctx_, ada.ID), 1);
  for (const RecoveryCode& c : this->repo_->ListRecoveryCodes(this->ctx_, ada.ID)) {
    if (c.ID == codes[0].ID) EXPECT_EQ(c.UsedAt, this->now_) << "the first use stays";
  }

  // The new set displaces used and unused codes alike, so h3, which was never spent, is gone too.
  this->repo_->ReplaceRecoveryCodes(this->ctx_, ada.ID, {"h4"});
  codes = this->repo_->ListRecoveryCodes(this->ctx_, ada.ID);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].CodeHash, "h4");
  EXPECT_FALSE(codes[0].UsedAt.has_value());
  this->repo_->ReplaceRecoveryCodes(this->ctx_, ada.ID, {});
  EXPECT_EQ(this->repo_->CountUnusedRecoveryCodes(this->ctx_, ada.ID), 0);
}

TYPED_TEST(SecurityStoreTest, ListsTheOwnersUnexpiredBrowsersAndForgetsOnlyTheOwnersOwn) {
  User ada = this->Member("ada@example.org");
  User bob = this->Member("bob@example.org");
  RememberedBrowser older =
      this->repo_->InsertRememberedBrowser(this->ctx_, ada.ID, "t1", this->now_ + hours(1), "Firefox", "192.0.2.1");
  RememberedBrowser newer =
      this->repo_->InsertRememberedBrowser(this->ctx_, ada.ID, "t2", this->now_ + hours(2), "", "");
  this->repo_->InsertRememberedBrowser(this->ctx_, ada.ID, "t3", this->now_, "", "");  // expires now
  RememberedBrowser bobs =
      this->repo_->InsertRememberedBrowser(this->ctx_, bob.ID, "t4", this->now_ + hours(1), "", "");
  // Explicit last-use times make the expected order independent of how quickly the inserts ran:
  // newer at now_, older an hour before.
  this->repo_->TouchRemembered(this->ctx_, older.ID, this->now_ - hours(1));
  this->repo_->TouchRemembered(this->ctx_, newer.ID, this->now_);

  std::vector<RememberedBrowser> list = this->repo_->ListRememberedForUser(this->ctx_, ada.ID, this->now_);
  // Ada has three browsers, but t3 expires exactly at now_ and is left out, so a browser counts as
  // unexpired only while its expiry is later than the given time.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, newer.ID) << "most recently used first";
  EXPECT_EQ(list[0].UserAgent, "");
  EXPECT_EQ(list[1].UserAgent, "Firefox");
  EXPECT_EQ(list[1].IP, "192.0.2.1");

  // Another member's browser and an id that does not exist give the same false, so the result does
  // not reveal which it was.
  EXPECT_FALSE(this->repo_->DeleteRemembered(this->ctx_, bobs.ID, ada.ID));
  EXPECT_FALSE(this->repo_->DeleteRemembered(this->ctx_, Uuid::New(), ada.ID));
  EXPECT_TRUE(this->repo_->DeleteRemembered(this->ctx_, newer.ID, ada.ID));
  EXPECT_EQ(this->repo_->ListRememberedForUser(this->ctx_, bob.ID, this->now_).size(), 1u);
}

TYPED_TEST(SecurityStoreTest, ListsTheHistoryOfAMemberAndOfAHousehold) {
  // Takes a pointer so that null can stand for an attempt that matched no account; its user and
  // household are then left unset. The minutes set the order of the entries, whatever order they
  // are inserted in.
  auto record = [&](const User* u, const std::string& outcome, int minutesAgo) {
    SigninAttempt a;
    if (u) {
      a.HouseholdID = u->HouseholdID;
      a.UserID = u->ID;
    }
    a.EmailGiven = u ? u->Email : "who@example.org";
    a.Outcome = outcome;
    a.At = this->now_ - std::chrono::minutes(minutesAgo);
    this->repo_->InsertSigninAttempt(this->ctx_, a);
  };
  auto outcomes = [](const std::vector<SigninAttempt>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Outcome);
    return out;
  };
  User ada = this->Member("ada@example.org");
  record(&ada, "password_ok", 5);
  record(nullptr, "unknown_account", 4);
  // While Ada's is the server's only household, an attempt that names no
  // member is its own.
  std::vector<SigninAttempt> alone = this->repo_->ListSigninAttemptsForHousehold(this->ctx_, ada.HouseholdID, 50);
  // Newest first: the attempt of 4 minutes ago comes before the one of 5 minutes ago.
  EXPECT_THAT(outcomes(alone), ::testing::ElementsAre("unknown_account", "password_ok"));
  EXPECT_FALSE(alone[0].UserID.has_value());
  EXPECT_EQ(alone[0].EmailGiven, "who@example.org");

  // With a second household it may be either's, and neither sees it.
  User bob = this->Member("bob@example.org");
  record(&bob, "password_failed", 3);
  record(&ada, "factor_ok", 2);
  EXPECT_THAT(outcomes(this->repo_->ListSigninAttemptsForUser(this->ctx_, ada.ID, 50)),
              ::testing::ElementsAre("factor_ok", "password_ok"));
  // The unknown_account entry was in this same list before Bob's household existed. No call has
  // altered it since; the number of households decides whether it is shown.
  EXPECT_THAT(outcomes(this->repo_->ListSigninAttemptsForHousehold(this->ctx_, ada.HouseholdID, 50)),
              ::testing::ElementsAre("factor_ok", "password_ok"));
  // The limit applies after sorting, so a limit of 1 keeps the attempt of 2 minutes ago and drops
  // the older one.
  EXPECT_THAT(outcomes(this->repo_->ListSigninAttemptsForHousehold(this->ctx_, ada.HouseholdID, 1)),
              ::testing::ElementsAre("factor_ok"));
  EXPECT_THAT(outcomes(this->repo_->ListSigninAttemptsForHousehold(this->ctx_, bob.HouseholdID, 50)),
              ::testing::ElementsAre("password_failed"));
}

TYPED_TEST(SecurityStoreTest, AppliesAnEmailChangeOnceAndOnlyToAFreeAddress) {
  User ada = this->Member("ada@example.org");
  this->Member("bob@example.org");
  EXPECT_FALSE(this->repo_->GetOutstandingEmailChangeForUser(this->ctx_, ada.ID).has_value());

  EmailChangeRequest taken =
      this->repo_->CreateEmailChangeRequest(this->ctx_, ada.ID, "bob@example.org", "h-taken", this->now_ + hours(1));
  // A request may be created for an address already in use; the refusal comes when the change is
  // applied.
  EXPECT_THAT([&] { this->repo_->ApplyEmailChange(this->ctx_, taken.ID, ada.ID, taken.NewEmail); },
              dbtest::ThrowsCode(ErrEmailNotAvailable));
  EXPECT_EQ(this->repo_->GetUsableEmailChangeByTokenHash(this->ctx_, "h-taken").ID, taken.ID)
      << "the refused change leaves the request unconsumed";
  EXPECT_EQ(this->repo_->GetUser(this->ctx_, ada.ID).Email, "ada@example.org");

  EmailChangeRequest req =
      this->repo_->CreateEmailChangeRequest(this->ctx_, ada.ID, "ada@new.example", "h-new", this->now_ + hours(1));
  std::atomic<int> refused{0};
  EXPECT_EQ(this->Winners(6,
                          [&] {
                            // Caught inside the callable because Winners runs it on bare threads.
                            // Other platform errors also count as a loss, but are left out of
                            // refused.
                            try {
                              this->repo_->ApplyEmailChange(this->ctx_, req.ID, ada.ID, req.NewEmail);
                              return true;
                            } catch (const platform::Error& e) {
                              if (e.Is(ErrEmailChangeInvalid)) ++refused;
                              return false;
                            }
                          }),
            1)
      << "a link opened several times at once moves the account once";
  // One winner and five refusals account for all six threads, so no loser failed with some other
  // error code.
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(this->repo_->GetUser(this->ctx_, ada.ID).Email, "ada@new.example");
  EXPECT_THAT([&] { this->repo_->GetUsableEmailChangeByTokenHash(this->ctx_, "h-new"); },
              dbtest::ThrowsCode(ErrEmailChangeInvalid));

  // Only unconsumed requests are outstanding and deleted as such.
  EXPECT_EQ(this->repo_->GetOutstandingEmailChangeForUser(this->ctx_, ada.ID)->ID, taken.ID);
  // Removes the refused request, which was never consumed, and leaves the applied one in the table
  // for the next check.
  this->repo_->DeleteOutstandingEmailChangesForUser(this->ctx_, ada.ID);
  EXPECT_FALSE(this->repo_->GetOutstandingEmailChangeForUser(this->ctx_, ada.ID).has_value());
  // The applied request would not expire until an hour after now_, so the count of 1 shows that
  // consumed requests are swept whatever their expiry.
  EXPECT_EQ(this->repo_->DeleteExpiredEmailChanges(this->ctx_, this->now_), 1)
      << "the consumed one is left to the sweep";

  // An expired request is no good, whichever way it is reached.
  EmailChangeRequest old =
      this->repo_->CreateEmailChangeRequest(this->ctx_, ada.ID, "ada@old.example", "h-old", this->now_ - hours(1));
  EXPECT_THAT([&] { this->repo_->GetUsableEmailChangeByTokenHash(this->ctx_, "h-old"); },
              dbtest::ThrowsCode(ErrEmailChangeInvalid));
  // Applying goes by the request's id and skips the token lookup, so it has to check the expiry
  // itself.
  EXPECT_THAT([&] { this->repo_->ApplyEmailChange(this->ctx_, old.ID, ada.ID, old.NewEmail); },
              dbtest::ThrowsCode(ErrEmailChangeInvalid));
}

}  // namespace
}  // namespace zorv::auth
