// The passphrase lock over HTTP, on both engines, with the assembled desktop
// server and bank credentials stored through the bank-sync service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cmd/api/app.hpp"
#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/auth/repository.hpp"
#include "internal/desktopsettings/store.hpp"
#include "internal/notifications/notifications_testing.hpp"
#include "internal/notifications/runner.hpp"
#include "internal/notifications/service.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/mail/capture.hpp"
#include "internal/simplefin/codec.hpp"
#include "internal/simplefin/mockbank_testing.hpp"
#include "internal/simplefin/repository.hpp"

namespace zorv::desktopsettings {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;
using platform::testing::ErrorOf;

constexpr const char* kFirst = "first passphrase";
constexpr const char* kSecond = "second passphrase";

// Leaves currentPassphrase out altogether, which suits a first passphrase, an unlock and a
// removal; sent as a change of an existing passphrase it is refused with 409.
std::string Pass(const std::string& p) { return json::serialize(json::object{{"passphrase", p}}); }
// Writes currentPassphrase even when it is empty, so a test can send a value that is present but
// blank.
std::string Change(const std::string& current, const std::string& p) {
  return json::serialize(json::object{{"currentPassphrase", current}, {"passphrase", p}});
}
// A file that cannot be opened reads as empty text instead of failing here, so the trouble shows
// up in the caller's comparison or parse.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Thrown by the step hook: the server "dies" at that step.
struct Killed : std::runtime_error {
  // Not a platform::Error with one of the settings' codes, so the request it ends is answered with
  // 500, which the kill test expects.
  Killed() : std::runtime_error("killed by the test") {}
};

// Runs each test once per database engine against a running desktop server. The database, the
// settings folder and the mail capture belong to the fixture and outlive the server, so calling
// Start again acts as a restart that loses just what was in memory, above all the unlocked key.
// The base class depends on E, which is why inherited members are reached through `this->`.
template <class E>
class DesktopLockAPITest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or a fatal failure in the base SetUp merely returns from that function, so it has to
    // be checked before a server is started on a database that may not be there.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The process id keeps parallel runs apart. The test name is the same for both engines, so a
    // leftover folder is removed first.
    root_ = fs::temp_directory_path() / ("zorv-desktop-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Named but not created: the server makes the folder itself, so the mode 0700 checked further
    // down is the server's doing.
    dir_ = root_ / "settings";
    Start();
  }
  void TearDown() override {
    // The server stops before its files and the base class's database go away. The remove takes an
    // error code so that a failed cleanup cannot throw and skip the base TearDown.
    srv_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    dbtest::EngineTest<E>::TearDown();
  }

  void Start() {
    // The old server is gone before the new one starts, so two servers never work on the same
    // settings file and database.
    srv_.reset();
    config::Config cfg = TestConfig(*this->tdb_);
    cfg.AppMode = config::Mode::Desktop;
    cfg.SimplefinAllowPrivate = true;
    api::RunOptions opts;
    opts.build.simplefin.caFile = simplefin::testing::Certificate().caFile;
    opts.build.desktop_dir = dir_.string();
    // Decides where mail is really delivered: the saved settings can say port 587 while the
    // messages still arrive at the capture.
    opts.build.desktop_smtp_port = smtp_.Port();
    opts.build.on_unlock_pass = [this] { ++passes_; };
    // Called in the middle of a request, so throwing from here cuts the passphrase change off at
    // exactly that step.
    opts.build.desktop_step = [this](std::string_view step) {
      if (killAt_ && step == *killAt_) {
        // Cleared before the throw so that the kill happens once. The same step names come up
        // again when the restarted server finishes the change, and that run has to get through.
        killAt_.reset();
        // Taken before the throw, because a failure inside the re-key makes the handler write the
        // old settings back while the exception unwinds. A process that really died could not have
        // done that.
        snapshot_ = ReadText(File());
        throw Killed();
      }
    };
    srv_.emplace(TestServer::Start(cfg, opts));
  }
  // A restart after a kill: the file as it was at that moment (the database
  // keeps only what was committed).
  void RestartAfterKill() {
    srv_.reset();
    ASSERT_TRUE(snapshot_) << "the server was not killed";
    // Puts back the bytes of the moment of the kill, over whatever the handler restored
    // afterwards. The server was stopped above, so nothing writes to the file in between.
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << *snapshot_;
    snapshot_.reset();
    Start();
  }

  fs::path File() const { return dir_ / "desktop-settings.json"; }
  json::value Status() { return json::parse(srv_->Get("/api/desktop/lock-status").body); }
  // Has no `unreadable` key, so comparing the whole object with it also proves that the key is
  // left out for a readable file.
  json::value LockStatus(bool set, bool unlocked) {
    return json::object{{"passphraseSet", set}, {"unlocked", unlocked}};
  }

  // A bank connection of a new book of the desktop user, stored through the bank-sync service.
  void ConnectBook(simplefin::testing::MockBank& bank) {
    // Builds the signed-in user by hand: the ids of the desktop user, but a book made for this
    // call. A second call therefore gives the same household a second book with a credential of
    // its own ("Book 1", then "Book 2").
    auth::Service& users = *srv_->App().authService;
    const auth::User local = users.EnsureDesktopUser(this->ctx_);
    auth::AuthenticatedUser who;
    who.ID = local.ID;
    who.HouseholdID = local.HouseholdID;
    who.BookID = auth::NewRepository(*srv_->App().database)
                     ->CreateBookForHousehold(this->ctx_, local.HouseholdID, "Book " + std::to_string(++books_))
                     .ID;
    who.Role = "admin";
    // The bank reports no accounts, which keeps these tests to the stored credential.
    bank.SetAccounts(R"({"errors":[],"accounts":[]})");
    srv_->App().simplefinService->Connect(this->ctx_, who, bank.SetupToken(), false);
  }
  // Reads the rows straight from the repository, so AccessURL is the text as stored: sealed while
  // a passphrase is set, plain otherwise.
  std::vector<simplefin::Connection> Stored() {
    return simplefin::NewRepository(*srv_->App().database)->ListConnectionsForRekey(this->ctx_);
  }
  // Every credential opens to the bank's URL under the unlocked key.
  void ExpectSealedUnderTheKey(const simplefin::testing::MockBank& bank) {
    // The assertion ends the helper before an absent key is dereferenced. With nothing stored the
    // loop would check nothing, so the tests connect a book before they call this.
    auto key = srv_->App().lockstate->Key();
    ASSERT_TRUE(key);
    for (const auto& c : Stored()) {
      EXPECT_TRUE(c.Encrypted);
      EXPECT_EQ(simplefin::decryptWithKey(*key, c.AccessURL), bank.AccessURL());
    }
  }

  fs::path root_, dir_;
  platform::testing::SMTPCapture smtp_;
  std::optional<TestServer> srv_;
  // Atomic because the pass after an unlock may run in another thread than the test that reads the
  // count.
  std::atomic<int> passes_{0};
  int books_ = 0;
  // The step to die at; empty means that changes run through.
  std::optional<std::string> killAt_;
  // The settings file's text at the kill. RestartAfterKill uses it up, so a second restart without
  // a new kill fails its assertion.
  std::optional<std::string> snapshot_;
};
ZORV_ENGINE_TEST_SUITE(DesktopLockAPITest);

TYPED_TEST(DesktopLockAPITest, APassphraseLocksTheNextStartUntilItIsGiven) {
  simplefin::testing::MockBank bank;
  this->ConnectBook(bank);
  EXPECT_EQ(this->Status(), this->LockStatus(false, true));
  EXPECT_EQ(this->srv_->Get("/api/accounts").status, 200);

  // Seven characters, one short of the minimum; the request fails before any settings are touched,
  // so the next call still sets a first passphrase.
  Reply shortOne = this->srv_->Post("/api/desktop/passphrase", Pass("1234567"));
  EXPECT_EQ(shortOne.status, 400);
  EXPECT_EQ(ErrorOf(shortOne), "password must be at least 8 characters");
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  // The credential was stored plain before the passphrase existed. Setting it sealed that
  // credential and left this server unlocked, so no unlock is needed before the check.
  this->ExpectSealedUnderTheKey(bank);

  // The lock is in the file but the key was in memory alone, so the new server comes up locked.
  this->Start();
  Reply locked = this->srv_->Get("/api/accounts");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(json::parse(locked.body), (json::object{{"error", "locked"}}));
  EXPECT_EQ(this->Status(), this->LockStatus(true, false));
  EXPECT_EQ(this->srv_->Post("/api/desktop/unlock/", Pass(kFirst)).status, 423);  // only the exact path is open
  Reply wrong = this->srv_->Post("/api/desktop/unlock", Pass("not the passphrase"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorOf(wrong), "incorrect passphrase");
  // The refused unlocks above must not have started the pass that follows a successful one.
  EXPECT_EQ(this->passes_.load(), 0);

  ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", Pass(kFirst)).status, 204);
  // Waits instead of checking at once, since the pass may still be on its way when the 204
  // arrives.
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return this->passes_.load() == 1; }));
  EXPECT_EQ(this->Status(), this->LockStatus(true, true));
  EXPECT_EQ(this->srv_->Get("/api/accounts").status, 200);
  this->ExpectSealedUnderTheKey(bank);
}

TYPED_TEST(DesktopLockAPITest, TheUnlockIsRateLimited) {
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", Pass("wrong passphrase")).status, 401);
  // The eleventh request carries the right passphrase and is refused all the same, which shows
  // that the limit applies before the passphrase is checked.
  Reply limited = this->srv_->Post("/api/desktop/unlock", Pass(kFirst));
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.Header("Retry-After").empty());
}

// The desktop has one user: guesses from many loopback addresses share the
// one client's limit, so no more than its burst is ever checked.
TYPED_TEST(DesktopLockAPITest, UnlockGuessesFromManyLoopbackAddressesShareOneLimit) {
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  int checked = 0;
  int limited = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string from = "127.0." + std::to_string(1 + i / 100) + "." + std::to_string(1 + i % 100);
    platform::testing::Client c(this->srv_->Port(), "127.0.0.1", from);
    const Reply r = c.Do("POST", "/api/desktop/unlock", Pass("wrong passphrase"));
    // A comparison adds 1 or 0. Together the two counts must reach 10 + 110 = 120, so no request
    // got some other answer.
    checked += r.status == 401;
    limited += r.status == 429;
  }
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(limited, 110);
}

TYPED_TEST(DesktopLockAPITest, AChangeNeedsTheCurrentPassphraseAndReSealsUnderTheNewKey) {
  simplefin::testing::MockBank bank;
  this->ConnectBook(bank);
  // The blank current passphrase counts as supplied, so this is a conflict and not a first
  // passphrase.
  Reply noCurrent = this->srv_->Post("/api/desktop/passphrase", Change("", kFirst));
  EXPECT_EQ(noCurrent.status, 409);
  EXPECT_EQ(ErrorOf(noCurrent), "no passphrase is set, so there is no current one to supply");
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  const std::string fileBefore = ReadText(this->File());
  const std::string sealedBefore = this->Stored().at(0).AccessURL;

  Reply missing = this->srv_->Post("/api/desktop/passphrase", Pass(kSecond));
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(ErrorOf(missing), "a passphrase is already set; supply the current one to change it");
  Reply wrong = this->srv_->Post("/api/desktop/passphrase", Change("not the passphrase", kSecond));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(ErrorOf(wrong), "incorrect passphrase");
  // Both refused changes must leave the file byte for byte and the stored credential as they were.
  EXPECT_EQ(ReadText(this->File()), fileBefore);
  EXPECT_EQ(this->Stored().at(0).AccessURL, sealedBefore);

  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Change(kFirst, kSecond)).status, 204);
  // A different sealed text alone would not prove the new key works, so the next check also opens
  // the credential with the key now in memory.
  EXPECT_NE(this->Stored().at(0).AccessURL, sealedBefore);
  this->ExpectSealedUnderTheKey(bank);
  EXPECT_EQ(json::parse(ReadText(this->File())).as_object().count("pendingRekey"), 0u);

  // The old passphrase stops working once the change is complete; the removal takes the new one
  // and stores the credential plain again.
  EXPECT_EQ(this->srv_->Do("DELETE", "/api/desktop/passphrase", Pass(kFirst)).status, 401);
  ASSERT_EQ(this->srv_->Do("DELETE", "/api/desktop/passphrase", Pass(kSecond)).status, 204);
  EXPECT_FALSE(this->Stored().at(0).Encrypted);
  EXPECT_EQ(this->Stored().at(0).AccessURL, bank.AccessURL());
  EXPECT_EQ(this->Status(), this->LockStatus(false, true));
  EXPECT_FALSE(this->srv_->App().lockstate->Key());
}

// The server dies at each step of a change: after the new lock is saved,
// between the re-seals of two credentials, or before the last save. After a
// restart the new passphrase opens every credential.
TYPED_TEST(DesktopLockAPITest, AChangeCutShortIsFinishedByTheNextUnlock) {
  simplefin::testing::MockBank bank;
  this->ConnectBook(bank);
  // Two credentials are needed so that the "credential re-sealed" step can fall between them, with
  // one done and one still to do.
  this->ConnectBook(bank);
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  std::string current = kFirst;
  int round = 0;
  // At each of the three kills the file already holds the new lock and the pending entry, so the
  // new passphrase is the one that unlocks afterwards. The "credential re-sealed" kill strikes
  // inside the re-key, the other two outside it.
  for (const char* step : {"settings written", "credential re-sealed", "re-keyed"}) {
    SCOPED_TRACE(step);
    const std::string next = "passphrase number " + std::to_string(++round);
    this->killAt_ = step;
    EXPECT_EQ(this->srv_->Post("/api/desktop/passphrase", Change(current, next)).status, 500);
    this->RestartAfterKill();
    EXPECT_EQ(this->Status(), this->LockStatus(true, false));
    ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", Pass(next)).status, 204);
    this->ExpectSealedUnderTheKey(bank);
    EXPECT_EQ(json::parse(ReadText(this->File())).as_object().count("pendingRekey"), 0u);
    // Each round starts from the passphrase the last one ended with: kFirst, then "passphrase
    // number 1", then "passphrase number 2".
    current = next;
  }
}

TYPED_TEST(DesktopLockAPITest, TheFileIsPrivateAndTheStatusKeepsItsShape) {
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  struct stat st {};
  ASSERT_EQ(::stat(this->File().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner read and write for the
  // file, owner access alone for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(this->dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Any other name in the folder would be something that a save left behind.
  for (const auto& e : fs::directory_iterator(this->dir_)) {
    EXPECT_EQ(e.path().filename(), "desktop-settings.json");
  }

  // A readable file: the status has its two keys only.
  EXPECT_EQ(this->Status(), this->LockStatus(true, true));
}

// A settings file that exists but cannot be read keeps the books locked (no
// change is written over it: the salt it may hold would be lost), and says
// which file and why: the lock status and the unlock answer it. Once the file
// reads again, the passphrase opens it.
TYPED_TEST(DesktopLockAPITest, AnUnreadableFileStaysLockedAndSaysWhich) {
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  const std::string saved = ReadText(this->File());
  const std::string path = this->File().string();
  const struct {
    const char* kind;
    // breakIt makes the server's reads of the file fail in one way; mendIt undoes it so that the
    // saved content can be read again.
    std::function<void()> breakIt, mendIt;
    std::string reason;
  } cases[] = {
      {"a folder in its place",
       [&] {
         fs::remove(this->File());
         fs::create_directory(this->File());
       },
       [&] {
         fs::remove(this->File());
         std::ofstream(this->File(), std::ios::binary) << saved;
       },
       "Is a directory"},
      // As root no mode keeps the file from being read: the read is made to fail as it would.
      {"no permission",
       [&] {
         if (::geteuid() == 0) {
           this->srv_->App().desktopStore->FailReadsWith(EACCES);
         } else {
           fs::permissions(this->File(), fs::perms::none);
         }
       },
       [&] {
         // Undoes both ways of breaking the file, whichever one ran, so it need not ask again
         // whether the test runs as root.
         this->srv_->App().desktopStore->FailReadsWith(0);
         fs::permissions(this->File(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "Permission denied"},
      {"an I/O error", [&] { this->srv_->App().desktopStore->FailReadsWith(EIO); },
       [&] { this->srv_->App().desktopStore->FailReadsWith(0); }, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    this->Start();  // locked again
    // Comes after the restart, so the server has started with a readable file and meets the
    // failure in its later reads.
    c.breakIt();
    const std::string message = "the settings file " + path + " cannot be read: " + c.reason;
    EXPECT_EQ(this->Status(),
              (json::value(json::object{{"passphraseSet", true}, {"unlocked", false}, {"unreadable", message}})));
    EXPECT_EQ(this->srv_->Get("/api/accounts").status, 423);
    // The right passphrase still gets 409, not 401: without the file there is no verifier to
    // compare it with.
    Reply unlock = this->srv_->Post("/api/desktop/unlock", Pass(kFirst));
    EXPECT_EQ(unlock.status, 409);
    EXPECT_EQ(ErrorOf(unlock), message);
    // The middleware answers this one. The passphrase route is not among the paths that stay open,
    // so the change never reaches its handler.
    EXPECT_EQ(this->srv_->Post("/api/desktop/passphrase", Change(kFirst, kSecond)).status, 423);
    c.mendIt();
    EXPECT_EQ(ReadText(this->File()), saved) << "nothing was written over it";
    EXPECT_EQ(this->Status(), this->LockStatus(true, false));
    EXPECT_EQ(this->srv_->Post("/api/desktop/unlock", Pass(kFirst)).status, 204);
    EXPECT_EQ(this->srv_->Get("/api/accounts").status, 200);
  }
}

std::string MailBody(json::object o) { return json::serialize(o); }

// The mail settings: proven by a message before they are saved, the password
// sealed under the passphrase key through restarts and changes, and gone
// with the passphrase.
TYPED_TEST(DesktopLockAPITest, MailSettingsAreProvenBeforeTheyAreSavedAndGoWithThePassphrase) {
  const std::string plain = MailBody({{"host", "127.0.0.1"}, {"fromAddress", "desk@example.org"}});
  Reply noLock = this->srv_->Put("/api/settings/email", plain);
  EXPECT_EQ(noLock.status, 409);
  EXPECT_EQ(ErrorOf(noLock),
            "set a passphrase before configuring email: there is nowhere to store the password safely until then");
  // The refusal comes before any message is sent, so a desktop without a lock does not contact the
  // mail server.
  EXPECT_TRUE(this->smtp_.Messages().empty());

  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  ASSERT_EQ(this->srv_->Put("/api/settings/email", plain).status, 204);
  ASSERT_EQ(this->smtp_.Messages().size(), 1u);
  EXPECT_EQ(this->smtp_.Messages()[0].to, "desk@example.org");
  EXPECT_EQ(this->smtp_.Messages()[0].from, "desk@example.org");
  EXPECT_EQ(this->smtp_.Messages()[0].Header("Subject"), "Zorvane mail settings verified");
  // No port was sent, so 587 is the default filled in on saving. There is no username key because
  // an empty one is left out of the response.
  const json::value configured = json::object{{"configured", true},
                                              {"passphraseSet", true},
                                              {"host", "127.0.0.1"},
                                              {"port", "587"},
                                              {"fromAddress", "desk@example.org"},
                                              {"passwordSet", false}};
  EXPECT_EQ(json::parse(this->srv_->Get("/api/settings/email").body), configured);

  this->smtp_.RefuseRecipients(true);
  Reply refused = this->srv_->Put(
      "/api/settings/email", MailBody({{"host", "127.0.0.1"}, {"port", "2525"}, {"fromAddress", "other@example.org"}}));
  EXPECT_EQ(refused.status, 422);
  // rfind with position 0 tests for a prefix; the rest of the message is the mail server's refusal
  // and is not pinned.
  EXPECT_EQ(ErrorOf(refused).rfind("send mail: ", 0), 0u) << refused.body;
  // The refused port 2525 and address must not show up: the earlier settings stay as they were.
  EXPECT_EQ(json::parse(this->srv_->Get("/api/settings/email").body), configured);
  this->smtp_.RefuseRecipients(false);

  // A password is kept sealed, opened by the unlock, and re-sealed by a change.
  ASSERT_EQ(this->srv_
                ->Put("/api/settings/email", MailBody({{"host", "127.0.0.1"},
                                                       {"fromAddress", "desk@example.org"},
                                                       {"password", "smtp secret"},
                                                       {"unknown", 1}}))
                .status,
            204);
  EXPECT_EQ(ReadText(this->File()).find("smtp secret"), std::string::npos);
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Change(kFirst, kSecond)).status, 204);
  this->Start();
  // Mail stays off after a restart until the unlock opens the settings.
  EXPECT_FALSE(this->srv_->App().desktopSender->Enabled());
  ASSERT_EQ(this->srv_->Post("/api/desktop/unlock", Pass(kSecond)).status, 204);
  // Opening with the second passphrase shows that the change sealed the password again, since it
  // was saved under the first one.
  EXPECT_EQ(this->srv_->App().lockstate->MailPassword().first, "smtp secret");
  ASSERT_EQ(this->srv_->Post("/api/settings/email/test").status, 204);
  EXPECT_EQ(this->smtp_.Messages().back().Header("Subject"), "Zorvane test message");
  EXPECT_EQ(this->smtp_.Messages().back().to, "desk@example.org");  // the person's own mailbox

  ASSERT_EQ(this->srv_->Do("DELETE", "/api/desktop/passphrase", Pass(kSecond)).status, 204);
  auto after = json::parse(this->srv_->Get("/api/settings/email").body);
  EXPECT_EQ(after.at("configured"), false);
  EXPECT_EQ(after.at("passphraseSet"), false);
}

// The desktop's one person has a placeholder address in the books: the test
// message and the reminder digests go to the mail settings' own address, and
// the digests' deliveries name it.
TYPED_TEST(DesktopLockAPITest, TheTestMessageAndTheDigestsGoToTheFromAddress) {
  ASSERT_EQ(this->srv_->Post("/api/desktop/passphrase", Pass(kFirst)).status, 204);
  ASSERT_EQ(this->srv_->Put("/api/settings/email", MailBody({{"host", "127.0.0.1"}, {"fromAddress", "me@home.example"}}))
                .status,
            204);
  ASSERT_EQ(this->srv_->Post("/api/settings/email/test").status, 204);
  EXPECT_EQ(this->smtp_.Messages().back().to, "me@home.example");
  EXPECT_EQ(this->smtp_.Messages().back().Header("Subject"), "Zorvane test message");

  // A statement reminder of the desktop user's book, mailed by the reminders'
  // own delivery through the desktop's sender.
  const size_t before = this->smtp_.Messages().size();
  const auth::User local = this->srv_->App().authService->EnsureDesktopUser(this->ctx_);
  const platform::Uuid book =
      auth::NewRepository(*this->srv_->App().database)->CreateBookForHousehold(this->ctx_, local.HouseholdID, "Home").ID;
  notifications::testing::Household home(*this->srv_->App().database, this->ctx_);
  home.Account(book, "Checking", "checking", 15);
  // Built by the test on the server's own database and sender, but with a pinned clock and time
  // zone, so the digest does not depend on the day the test runs.
  notifications::Service reminders(notifications::NewRepository(*this->srv_->App().database),
                                   this->srv_->App().desktopSender, &notifications::testing::PinnedNow,
                                   &notifications::testing::PinnedZone);
  reminders.SetPreferences(this->ctx_, local.ID, notifications::PreferencesInput{false, true});
  notifications::Runner(reminders, platform::Logger()).Run(this->ctx_);
  const auto messages = this->smtp_.Messages();
  // Two messages came earlier, the verification and the test message, so the digest must be the
  // third.
  ASSERT_EQ(messages.size(), before + 1) << "one digest";
  EXPECT_EQ(messages.back().to, "me@home.example");
  EXPECT_EQ(messages.back().from, "me@home.example");
  for (const auto& m : messages) EXPECT_NE(m.to, auth::DesktopUserEmail);
  // The delivery is recorded, and shown, with the address it went to.
  Reply deliveries = this->srv_->Get("/api/notifications/deliveries");
  ASSERT_EQ(deliveries.status, 200) << deliveries.body;
  const json::array listed = json::parse(deliveries.body).as_array();
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_FALSE(listed.empty());
  for (const auto& d : listed) {
    EXPECT_EQ(d.at("recipientEmail"), "me@home.example") << json::serialize(d);
    EXPECT_EQ(d.at("succeeded"), true);
  }
}

}  // namespace
}  // namespace zorv::desktopsettings
