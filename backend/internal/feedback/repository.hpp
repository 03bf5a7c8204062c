#pragma once
// The storage of install settings, crash-report answers and kept copies.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/feedback/feedback.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::feedback {

using platform::Context;

class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts row 1 with `install_id` unless it exists; an existing row stays.
  virtual void EnsureInstall(const Context& ctx, Uuid install_id) = 0;
  virtual InstallSettings GetInstall(const Context& ctx) = 0;
  // The member's stored answer; none when never answered.
  virtual std::optional<bool> GetUserCrashAnswer(const Context& ctx, Uuid user) = 0;
  virtual void SetUserCrashAnswer(const Context& ctx, Uuid user, std::optional<bool> answer, Timestamp at) = 0;
  virtual void SetServerCrashAnswer(const Context& ctx, std::optional<bool> answer, Uuid user, Timestamp at) = 0;
  virtual void SetReportsEnabled(const Context& ctx, bool on) = 0;
  // In one transaction: inserts the copy, then keeps only the owner's
  // (the member's, or the server's for none) MaxSentCopies newest.
  virtual void InsertSentCrash(const Context& ctx, std::optional<Uuid> user, const std::string& event_id,
                               const std::string& body, Timestamp at) = 0;
  // The owner's copies, latest first; source "browser" for a member, "server" for none.
  virtual std::vector<SentCrash> ListSentCrashes(const Context& ctx, std::optional<Uuid> user) = 0;
};

// The repository of the database's engine.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::feedback
