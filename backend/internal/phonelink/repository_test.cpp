// The phone-link store on both engines: a pairing lives and dies with its
// session, and the access switch follows the pairings in the same transaction.

#include "internal/phonelink/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <string>

#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::phonelink {
namespace {

using platform::Uuid;

template <class E>
class PhoneStoreTest : public dbtest::EngineTest<E> {
 protected:
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_ = std::make_unique<seed::Seed>(this->DB());
    user_ = seed_->EmptyBook().UserID.String();
    // The access switch lives in this settings row, and Access reads false without it, so the row
    // must exist before a test can see the switch turn on.
    seed_->Exec("INSERT INTO install_settings (id, install_id) VALUES (1, '" + Uuid::New().String() + "')");
    repo_ = NewRepository(this->DB());
  }

  // The identifier doubles as the token hash, which gives each session a different one. The user
  // must exist already, which is why SetUp seeds a book first.
  Uuid session(const std::string& agent = "phone") {
    Uuid id = Uuid::New();
    this->Exec("INSERT INTO sessions (id, user_id, token_hash, expires_at, user_agent) VALUES ('" + id.String() +
               "', '" + user_ + "', '" + id.String() + "', '2099-01-01 00:00:00.000', '" + agent + "')");
    return id;
  }
  int64_t sessions() { return this->Count("SELECT count(*) FROM sessions"); }
  int64_t Count(const std::string& sql) { return seed_->Count(sql); }
  void Exec(const std::string& sql) { seed_->Exec(sql); }

  // Also inserts the session that the pairing will hold, so each call adds one to sessions().
  // Pairings made without `at` share the same time.
  NewPairing pairing(Uuid device, const std::string& name, const char* at = "2024-05-01T10:00:00Z") {
    return {Uuid::New(), session(), device, name, *platform::Timestamp::ParseRFC3339(at)};
  }

  std::unique_ptr<seed::Seed> seed_;
  std::string user_;
  std::unique_ptr<Repository> repo_;
};
ZORV_ENGINE_TEST_SUITE(PhoneStoreTest);

TYPED_TEST(PhoneStoreTest, PairingTurnsAccessOnAndPairingAgainReplaces) {
  auto& r = *this->repo_;
  EXPECT_FALSE(r.Access(this->ctx_));
  const Uuid device = Uuid::New();
  NewPairing first = this->pairing(device, "Phone");
  r.Pair(this->ctx_, first);
  EXPECT_TRUE(r.Access(this->ctx_));
  EXPECT_TRUE(r.PairingForSession(this->ctx_, first.SessionID));

  // Same device, but a new pairing identifier and a new session, so the checks below can tell
  // which of the two survived.
  NewPairing second = this->pairing(device, "Phone again");
  r.Pair(this->ctx_, second);
  auto all = r.List(this->ctx_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, second.ID);
  EXPECT_EQ(all[0].Name, "Phone again");
  EXPECT_EQ(all[0].PairedAt, second.CreatedAt);
  // Replacing ends the earlier session itself, not just its pairing; otherwise the old token would
  // stay valid.
  EXPECT_EQ(this->Count("SELECT count(*) FROM sessions WHERE id = '" + first.SessionID.String() + "'"), 0);
  EXPECT_FALSE(r.PairingForSession(this->ctx_, first.SessionID));

  // A session that is gone takes its pairing with it.
  this->Exec("DELETE FROM sessions WHERE id = '" + second.SessionID.String() + "'");
  EXPECT_TRUE(r.List(this->ctx_).empty());
  EXPECT_FALSE(r.PairingForSession(this->ctx_, second.SessionID));
}

TYPED_TEST(PhoneStoreTest, ListOrdersByTimeThenIDAndRenameAndGetFindOnlyPairings) {
  auto& r = *this->repo_;
  // Stored first but dated a day later than the others, so a list in order of insertion would
  // fail. The other two share one time and must be ordered by identifier.
  NewPairing late = this->pairing(Uuid::New(), "c", "2024-05-02T00:00:00Z");
  NewPairing a = this->pairing(Uuid::New(), "a");
  NewPairing b = this->pairing(Uuid::New(), "b");
  for (const auto& p : {late, a, b}) r.Pair(this->ctx_, p);
  auto all = r.List(this->ctx_);
  ASSERT_EQ(all.size(), 3u);
  // The identifiers are random, so which of the two comes first is worked out here.
  std::string lo = a.ID.String(), hi = b.ID.String();
  if (hi < lo) std::swap(lo, hi);
  EXPECT_EQ(all[0].ID.String(), lo);
  EXPECT_EQ(all[1].ID.String(), hi);
  EXPECT_EQ(all[2].ID, late.ID);
  EXPECT_EQ(r.Count(this->ctx_), 3);

  r.Rename(this->ctx_, a.ID, "renamed");
  EXPECT_EQ(r.Get(this->ctx_, a.ID).Name, "renamed");
  EXPECT_THAT([&] { r.Rename(this->ctx_, Uuid::New(), "x"); }, dbtest::ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { r.Get(this->ctx_, Uuid::New()); }, dbtest::ThrowsCode(ErrNotFound));
}

TYPED_TEST(PhoneStoreTest, UnpairingTheLastTurnsAccessOffAndLeavesOtherSessionsAlone) {
  auto& r = *this->repo_;
  // Has no pairing, so it stands for a session that the phone link must leave alone.
  const Uuid desktop = this->session("desktop");
  NewPairing a = this->pairing(Uuid::New(), "a");
  NewPairing b = this->pairing(Uuid::New(), "b");
  r.Pair(this->ctx_, a);
  r.Pair(this->ctx_, b);

  EXPECT_THAT([&] { r.UnpairSession(this->ctx_, desktop); }, dbtest::ThrowsCode(ErrNotFound));
  EXPECT_THAT([&] { r.Unpair(this->ctx_, Uuid::New()); }, dbtest::ThrowsCode(ErrNotFound));
  // The desktop's session and those of the two phones: neither refused call removed anything.
  EXPECT_EQ(this->sessions(), 3);

  // The result is the number of pairings left: 1 keeps access on, and the 0 of the next unpairing
  // turns it off.
  EXPECT_EQ(r.Unpair(this->ctx_, a.ID), 1);
  EXPECT_TRUE(r.Access(this->ctx_));
  EXPECT_EQ(r.UnpairSession(this->ctx_, b.SessionID), 0);
  EXPECT_FALSE(r.Access(this->ctx_));
  EXPECT_EQ(this->sessions(), 1);  // the desktop's own

  // Access is off at this point; pairing turns it on again, so UnpairAll has both a pairing and
  // the switch to clear.
  r.Pair(this->ctx_, this->pairing(Uuid::New(), "c"));
  r.UnpairAll(this->ctx_);
  EXPECT_FALSE(r.Access(this->ctx_));
  EXPECT_TRUE(r.List(this->ctx_).empty());
  EXPECT_EQ(this->sessions(), 1);
  r.SetAccess(this->ctx_, true);
  r.UnpairAll(this->ctx_);  // no pairings: still turns the switch off
  EXPECT_FALSE(r.Access(this->ctx_));
}

}  // namespace
}  // namespace zorv::phonelink
