/*
 * Turns the feedback storage calls into queries, through one class template instantiated with the
 * query set of the database's engine. Reads, and the insert and trim of a sent copy, run under
 * storage::Run or storage::Find with a label; the setters call the query object bare, and the
 * service puts its own storage::Run around the answers and the switch it stores. Queries go to the
 * shared database, except in InsertSentCrash, which binds them to its transaction.
 */
#include "internal/feedback/repository.hpp"

#include <utility>

#include "db/core/tx.hpp"
#include "db/queries/feedback_statements.hpp"
#include "internal/storage/run.hpp"

namespace zorv::feedback {

namespace {

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  void EnsureInstall(const Context& ctx, Uuid install_id) override { q_.EnsureInstallSettings(ctx, install_id); }

  InstallSettings GetInstall(const Context& ctx) override {
    auto row = storage::Run("get install settings", [&] { return q_.GetInstallSettings(ctx); });
    return {row.InstallID, row.ServerCrashReports, row.ReportsEnabled};
  }

  std::optional<bool> GetUserCrashAnswer(const Context& ctx, Uuid user) override {
    auto row = storage::Find("get feedback preferences", [&] { return q_.GetUserFeedbackPreferences(ctx, user); });
    // No row reads as no answer, so nothing has to be stored for a member before asking.
    if (!row) return std::nullopt;
    return row->CrashReports;
  }

  void SetUserCrashAnswer(const Context& ctx, Uuid user, std::optional<bool> answer, Timestamp at) override {
    q_.UpsertUserCrashAnswer(ctx, {user, answer, at});
  }

  void SetServerCrashAnswer(const Context& ctx, std::optional<bool> answer, Uuid user, Timestamp at) override {
    q_.SetServerCrashAnswer(ctx, {answer, user, at});
  }

  void SetReportsEnabled(const Context& ctx, bool on) override { q_.SetReportsEnabled(ctx, on); }

  void InsertSentCrash(const Context& ctx, std::optional<Uuid> user, const std::string& event_id,
                       const std::string& body, Timestamp at) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      // Both statements must go through q; q_ itself would run them outside the transaction.
      auto q = q_.WithTx(tx);
      storage::Run("insert sent crash", [&] { q.InsertSentCrash(ctx, {Uuid::New(), user, event_id, at, body}); });
      // The trim comes after the insert so that the new copy counts among those kept.
      storage::Run("trim sent crashes", [&] {
        if (user) {
          q.TrimSentCrashesForUser(ctx, user);
        } else {
          q.TrimServerSentCrashes(ctx);
        }
      });
    });
  }

  std::vector<SentCrash> ListSentCrashes(const Context& ctx, std::optional<Uuid> user) override {
    std::vector<SentCrash> out;
    // The source is not read from the row: it follows from whose copies were asked for.
    const std::string source = user ? "browser" : "server";
    storage::Run("list sent crashes", [&] {
      auto rows = user ? q_.ListSentCrashesForUser(ctx, user) : q_.ListServerSentCrashes(ctx);
      for (auto& r : rows) out.push_back({r.ID, std::move(r.EventID), r.SentAt, std::move(r.Body), source});
    });
    return out;
  }

 private:
  db::Database& db_;
  Queries q_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::Feedback>(database);
}

}  // namespace zorv::feedback
