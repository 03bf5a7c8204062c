/*
 * Keeps phone pairings and the phone-access switch in the database, behind the Repository
 * interface. RepositoryOf is written once over a query class, and NewRepository leaves the choice
 * of that class to db::MakeRepository. Reads and single-statement changes go straight through q_,
 * while Pair, UnpairAll and the two single unpairings use q_.WithTx inside db::InTx, so their
 * steps take effect together. Unpairing deletes the session, and the database is relied on to drop
 * the pairing with it.
 */
#include "internal/phonelink/repository.hpp"

#include "db/core/tx.hpp"
#include "db/queries/phone_link_statements.hpp"
#include "internal/storage/run.hpp"

namespace zorv::phonelink {

namespace {

namespace dbq = db::queries;
using platform::Context;
using platform::Uuid;

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  bool Access(const Context& ctx) override {
    return storage::Find("get phone access", [&] { return q_.GetPhoneAccess(ctx); }).value_or(false);
  }

  std::int64_t Count(const Context& ctx) override { return q_.CountPhonePairings(ctx); }

  Pairing Get(const Context& ctx, Uuid id) override {
    auto row = storage::Run("get pairing", storage::NoRow(ErrNotFound), [&] { return q_.GetPhonePairing(ctx, id); });
    return {row.ID, std::move(row.Name), row.CreatedAt, row.LastSeenAt};
  }

  std::vector<Pairing> List(const Context& ctx) override {
    std::vector<Pairing> out;
    for (auto& r : q_.ListPhonePairings(ctx)) out.push_back({r.ID, std::move(r.Name), r.CreatedAt, r.LastSeenAt});
    return out;
  }

  void Pair(const Context& ctx, const NewPairing& p) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Comes before the insert so that a device never has two pairings. For a device that was not
      // paired there is nothing to delete, which is no error.
      storage::Run("replace earlier pairing", [&] { q.DeleteSessionByDeviceID(ctx, p.DeviceID); });
      storage::Run("insert pairing", [&] {
        q.InsertPhonePairing(ctx, dbq::InsertPhonePairingParams{p.ID, p.SessionID, p.DeviceID, p.Name, p.CreatedAt});
      });
      q.SetPhoneAccess(ctx, true);
    });
  }

  bool PairingForSession(const Context& ctx, Uuid session) override {
    return storage::Find("get pairing", [&] { return q_.GetPhonePairingIDBySession(ctx, session); }).has_value();
  }

  void Rename(const Context& ctx, Uuid id, const std::string& name) override {
    // The query returns how many rows it changed; zero means that no pairing has this identifier.
    if (q_.RenamePhonePairing(ctx, dbq::RenamePhonePairingParams{id, name}) == 0) {
      throw platform::Error(ErrNotFound);
    }
  }

  void SetAccess(const Context& ctx, bool on) override { q_.SetPhoneAccess(ctx, on); }

  std::int64_t Unpair(const Context& ctx, Uuid id) override {
    return unpairWith(ctx, [&](auto& q) { return q.DeletePhonePairingSession(ctx, id); });
  }

  std::int64_t UnpairSession(const Context& ctx, Uuid session) override {
    // A session without a pairing counts as zero deleted, so a desktop's session ends in
    // ErrNotFound and stays as it was.
    return unpairWith(ctx, [&](auto& q) { return q.DeletePhoneSessionByID(ctx, session); });
  }

  void UnpairAll(const Context& ctx) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      q.DeleteAllPhoneSessions(ctx);
      q.SetPhoneAccess(ctx, false);
    });
  }

 private:
  // Deletes one pairing's session; access turns off with the last pairing.
  template <class Delete>
  std::int64_t unpairWith(const Context& ctx, Delete del) {
    std::int64_t left = 0;
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      // Throwing here leaves the transaction before the count and the switch are touched.
      if (del(q) == 0) throw platform::Error(ErrNotFound);
      // Counted after the delete in the same transaction. Of two pairings, removing the first
      // gives 1 and leaves access on; removing the second gives 0 and turns it off.
      left = q.CountPhonePairings(ctx);
      if (left == 0) q.SetPhoneAccess(ctx, false);
    });
    return left;
  }

  // A reference, so the database must outlive the repository.
  db::Database& db_;
  Queries q_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::PhoneLink>(database);
}

}  // namespace zorv::phonelink
