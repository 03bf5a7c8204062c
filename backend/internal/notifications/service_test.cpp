// Production, delivery and the runner over the repository of each engine,
// with members, accounts and reconciliations made through their services.

#include "internal/notifications/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/notifications/notifications_testing.hpp"
#include "internal/notifications/runner.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/mail/capture.hpp"

namespace zorv::notifications {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The real repository with faults a test asks for: an account listed that
// does not exist (its rows break a foreign key), or a listing that fails in
// a way no repository reports (an unexpected fault).
class FaultyRepository final : public Repository {
 public:
  explicit FaultyRepository(std::unique_ptr<Repository> real) : real_(std::move(real)) {}
  // Put at the front of the listing, so its rows are the first that production tries to write. The
  // listing of one household passes through unchanged and does not show it.
  std::optional<AccountReminderDays> phantom;
  // Atomic because a pass may read it on the runner's thread while the test's own thread holds the
  // fixture.
  std::atomic<bool> crash{false};

  int64_t CountUnread(const platform::Context& c, Uuid h, Uuid u) override { return real_->CountUnread(c, h, u); }
  void Dismiss(const platform::Context& c, Uuid n, Uuid u) override { real_->Dismiss(c, n, u); }
  int64_t DismissAll(const platform::Context& c, Uuid h, Uuid u) override { return real_->DismissAll(c, h, u); }
  bool Exists(const platform::Context& c, Uuid h, Uuid id) override { return real_->Exists(c, h, id); }
  PreferencesInput GetPreferences(const platform::Context& c, Uuid u) override { return real_->GetPreferences(c, u); }
  bool Insert(const platform::Context& c, const InsertParams& p) override { return real_->Insert(c, p); }
  int64_t InsertBatch(const platform::Context& c, const std::vector<InsertParams>& rows) override {
    return real_->InsertBatch(c, rows);
  }
  std::vector<AccountReminderDays> ListAccountsWithReminderDays(const platform::Context& c) override {
    // This is not a platform::Error, so the catch blocks of ProduceDue and DeliverPending let it
    // through and it reaches the runner.
    if (crash) throw std::runtime_error("listing broke");
    auto out = real_->ListAccountsWithReminderDays(c);
    if (phantom) out.insert(out.begin(), *phantom);
    return out;
  }
  std::vector<AccountReminderDays> ListHouseholdAccountsWithReminderDays(const platform::Context& c,
                                                                         Uuid h) override {
    return real_->ListHouseholdAccountsWithReminderDays(c, h);
  }
  std::vector<Member> ListMembersWantingEmail(const platform::Context& c, Uuid h) override {
    return real_->ListMembersWantingEmail(c, h);
  }
  std::vector<PendingEmail> ListNeedingEmail(const platform::Context& c, Uuid h, Uuid u) override {
    return real_->ListNeedingEmail(c, h, u);
  }
  std::vector<EmailAttempt> ListRecentAttempts(const platform::Context& c, Uuid h) override {
    return real_->ListRecentAttempts(c, h);
  }
  std::vector<Notification> ListUnread(const platform::Context& c, Uuid h, Uuid u) override {
    return real_->ListUnread(c, h, u);
  }
  void RecordAttempt(const platform::Context& c, Uuid n, Uuid u, bool ok, const std::optional<std::string>& e,
                     const std::string& to) override {
    real_->RecordAttempt(c, n, u, ok, e, to);
  }
  PreferencesInput UpsertPreferences(const platform::Context& c, Uuid u, const PreferencesInput& p) override {
    return real_->UpsertPreferences(c, u, p);
  }

 private:
  std::unique_ptr<Repository> real_;
};

// Gives each test one member, ada, with one checking account, and a service whose mail goes to a
// local capture. Tests switch faults on through repo_ while the service owns that repository.
template <class E>
class NotificationsServiceTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    home_ = std::make_unique<testing::Household>(this->DB(), this->ctx_);
    ada_ = home_->NewHousehold("ada@example.org");
    // The 15 is the reminder day behind the due dates expected below, 2025-02-15 and 2025-03-15.
    checking_ = home_->Account(ada_.who.BookID, "Checking", "checking", 15);
    auto repo = std::make_unique<FaultyRepository>(NewRepository(this->DB()));
    // Taken before the move below: the service owns the repository from then on, and this pointer
    // is good for as long as svc_ lives.
    repo_ = repo.get();
    mailer_ = std::make_shared<platform::Mailer>(smtp_.Host(), smtp_.Port(), "", "", "reminders@example.org");
    // A given clock and zone replace the system defaults, so the expected due dates do not depend
    // on the day of the run.
    svc_ = std::make_unique<Service>(std::move(repo), mailer_, &testing::PinnedNow, &testing::PinnedZone);
  }
  // Due dates of the member's unread reminders, in the order the repository lists them; a test
  // using ElementsAre checks that order too.
  std::vector<std::string> DueDates(const auth::testing::Member& m) {
    std::vector<std::string> out;
    for (const auto& n : svc_->List(this->ctx_, m.who.HouseholdID, m.who.ID)) out.push_back(n.DueDate);
    return out;
  }
  std::string Log() const { return log_.str(); }

  // Members are destroyed in reverse order, so the capture outlives the mailer and the service,
  // and log_ outlives the logger that writes to it.
  platform::testing::SMTPCapture smtp_;
  std::ostringstream log_;
  platform::Logger logger_{platform::NewTextHandler(log_)};
  std::unique_ptr<testing::Household> home_;
  auth::testing::Member ada_;
  Uuid checking_;
  FaultyRepository* repo_ = nullptr;
  std::shared_ptr<platform::Mailer> mailer_;
  std::unique_ptr<Service> svc_;
};
ZORV_ENGINE_TEST_SUITE(NotificationsServiceTest);

TYPED_TEST(NotificationsServiceTest, ABadRowLeavesTheOthersWrittenAndIsReported) {
  // A fresh id that no account has. Book and household below are ada's real ones, so the account
  // is the one broken reference.
  const Uuid gone = Uuid::New();
  this->repo_->phantom = AccountReminderDays{gone, "Gone", 15, std::nullopt, this->ada_.who.BookID,
                                             this->ada_.who.HouseholdID};
  const Outcome first = this->svc_->ProduceDue(this->ctx_);
  // The phantom has the same day as the real account, so the batch holds four rows, two of them
  // bad. The batch fails whole and adds 0, then the single inserts write the two real rows.
  EXPECT_EQ(first.Count, 2);
  ASSERT_TRUE(first.Err.has_value());
  // Both phantom rows fail, but the outcome keeps the first error. ProduceDue puts the account id
  // in front of the repository's message.
  EXPECT_THAT(first.Err->Message(), HasSubstr("account " + gone.String() + ": insert notification: "));
  EXPECT_THAT(this->DueDates(this->ada_), ::testing::ElementsAre("2025-03-15", "2025-02-15"));

  this->repo_->phantom.reset();
  // Without the phantom the same two rows are produced again. They already exist, so nothing is
  // counted and nothing is an error.
  const Outcome again = this->svc_->ProduceDue(this->ctx_);
  EXPECT_EQ(again.Count, 0);
  EXPECT_FALSE(again.Err.has_value());
}

TYPED_TEST(NotificationsServiceTest, ArchivedAccountsKeepTheirRemindersButGetNoMore) {
  this->svc_->ProduceDue(this->ctx_);
  // E-mail is switched on before archiving, so the missing mail at the end comes from the archived
  // account and not from the member's options.
  this->svc_->SetPreferences(this->ctx_, this->ada_.who.ID, PreferencesInput{false, true});
  this->home_->Archive(this->ada_.who.BookID, this->checking_);
  EXPECT_THAT(this->svc_->Schedule(this->ctx_, this->ada_.who.HouseholdID), IsEmpty());
  EXPECT_EQ(this->svc_->ProduceDue(this->ctx_).Count, 0);
  // The two reminders written before archiving stay unread for the member.
  EXPECT_EQ(this->DueDates(this->ada_).size(), 2u);
  // A household with no account carrying a day is not visited for mail.
  EXPECT_EQ(this->svc_->DeliverPending(this->ctx_).Count, 0);
  EXPECT_THAT(this->smtp_.Messages(), IsEmpty());
}

TYPED_TEST(NotificationsServiceTest, OverlappingPassesMailEachItemOnce) {
  const auto ann = this->home_->Invite(this->ada_, "ann@example.org");
  for (const auto& m : {this->ada_, ann}) {
    this->svc_->SetPreferences(this->ctx_, m.who.ID, PreferencesInput{false, true});
  }
  Runner runner(*this->svc_, this->logger_);
  constexpr int kPasses = 4;
  // Holds each thread until all four have arrived, so the passes start together and really compete
  // for the same waiting reminders.
  std::latch go(kPasses);
  std::vector<std::jthread> passes;
  for (int i = 0; i < kPasses; ++i) {
    passes.emplace_back([&] {
      go.arrive_and_wait();
      runner.Run(platform::Context::Background());
    });
  }
  // Destroying a jthread joins it, so all passes have ended before the captured mail is read.
  passes.clear();
  std::vector<std::string> to;
  for (const auto& m : this->smtp_.Messages()) to.push_back(m.to);
  // One digest per member, not one per pass or per reminder: the first delivery records its
  // attempts, and a later one finds nothing pending.
  EXPECT_THAT(to, ::testing::UnorderedElementsAre("ada@example.org", "ann@example.org"));
}

TYPED_TEST(NotificationsServiceTest, TasksRunInOrderWhateverFails) {
  Runner runner(*this->svc_, this->logger_);
  std::vector<std::string> ran;
  runner.Also("first", [&](const platform::Context&) {
    ran.push_back("first");
    // A platform::Error from a task is logged under the task's name and the next task still runs.
    throw platform::Error::Plain("first broke");
  });
  runner.Also("second", [&](const platform::Context&) { ran.push_back("second"); });

  runner.Start(this->ctx_, false);  // returns after its one pass
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_THAT(this->Log(), HasSubstr("msg=\"first failed\" error="));
  EXPECT_THAT(this->Log(), HasSubstr("first broke"));

  // An unexpected fault of production still lets the tasks run, then goes on.
  this->repo_->crash = true;
  EXPECT_THROW(runner.Run(this->ctx_), std::runtime_error);
  // Two entries come from the pass in Start and two from this one, which ran both tasks before the
  // fault left Run.
  EXPECT_EQ(ran.size(), 4u);
}

TYPED_TEST(NotificationsServiceTest, TickingGoesOnPastFaults) {
  this->repo_->crash = true;
  std::atomic<int> faults{0};
  std::atomic<int> passes{0};
  // The callback takes a platform::Error although the repository throws a std::runtime_error, so
  // this also checks that the runner turns such a fault into one it can report. The 1 ms interval
  // keeps the wait short.
  Runner runner(*this->svc_, this->logger_, [&](const platform::Error&) { ++faults; }, std::chrono::milliseconds(1));
  runner.Also("count", [&](const platform::Context&) { ++passes; });
  const platform::Context ctx = platform::Context::Background().WithCancel();
  std::jthread ticking([&] { runner.Start(ctx, true); });
  // EXPECT and not ASSERT: an early return would skip the Cancel below, and the destructor of
  // ticking would then wait for a loop that nobody stopped.
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return faults >= 3 && passes >= 3; }));
  ctx.Cancel();
  ticking.join();
  // Read after the join, when the runner's thread no longer writes to the stream.
  EXPECT_THAT(this->Log(), HasSubstr("notifications pass failed"));
}

}  // namespace
}  // namespace zorv::notifications
