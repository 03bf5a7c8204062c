#pragma once
// The storage of reminders, their dismissals, their e-mail attempts and the
// members' options. A reminder belongs to a household: every read that shows
// reminders to a member is scoped to the member's household and leaves out
// what that member dismissed and the statement reminders a completed
// reconciliation has answered (a statement dated at most 5 days before the
// due date).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/notifications/notifications.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::notifications {

class Repository {
 public:
  virtual ~Repository() = default;

  // The number of reminders ListUnread shows.
  virtual int64_t CountUnread(const platform::Context& ctx, Uuid household, Uuid user) = 0;
  // Records the member's dismissal; dismissing again changes nothing.
  virtual void Dismiss(const platform::Context& ctx, Uuid notification, Uuid user) = 0;
  // Dismisses every reminder of the household the member has not dismissed,
  // answered ones included; the number of dismissals written.
  virtual int64_t DismissAll(const platform::Context& ctx, Uuid household, Uuid user) = 0;
  // Whether the household has a reminder with this id.
  virtual bool Exists(const platform::Context& ctx, Uuid household, Uuid id) = 0;
  // Both options off when the member never saved any.
  virtual PreferencesInput GetPreferences(const platform::Context& ctx, Uuid user) = 0;
  // True when the row was written, false when the account already has a
  // reminder of that kind and due date.
  virtual bool Insert(const platform::Context& ctx, const InsertParams& p) = 0;
  // The rows in one statement (all or none); the number written, the rows
  // that already existed not counted.
  virtual int64_t InsertBatch(const platform::Context& ctx, const std::vector<InsertParams>& rows) = 0;
  // Every account not archived with a statement or a payment day; no order.
  virtual std::vector<AccountReminderDays> ListAccountsWithReminderDays(const platform::Context& ctx) = 0;
  // The same for the books of one household.
  virtual std::vector<AccountReminderDays> ListHouseholdAccountsWithReminderDays(const platform::Context& ctx,
                                                                                 Uuid household) = 0;
  // Active members of the household who switched e-mail on; no order.
  virtual std::vector<Member> ListMembersWantingEmail(const platform::Context& ctx, Uuid household) = 0;
  // The reminders visible to the member with no e-mail attempt for them yet;
  // earliest due date first.
  virtual std::vector<PendingEmail> ListNeedingEmail(const platform::Context& ctx, Uuid household, Uuid user) = 0;
  // The household's 50 latest attempts of every member, newest first.
  virtual std::vector<EmailAttempt> ListRecentAttempts(const platform::Context& ctx, Uuid household) = 0;
  // The reminders visible to the member: latest due date first, then latest made.
  virtual std::vector<Notification> ListUnread(const platform::Context& ctx, Uuid household, Uuid user) = 0;
  // Records one attempt, sent (or not) to `recipient`; a pair that has one keeps it.
  virtual void RecordAttempt(const platform::Context& ctx, Uuid notification, Uuid user, bool succeeded,
                             const std::optional<std::string>& error, const std::string& recipient) = 0;
  // Replaces both options and returns what is stored.
  virtual PreferencesInput UpsertPreferences(const platform::Context& ctx, Uuid user, const PreferencesInput& p) = 0;
};

// The repository of the database's engine; `database` must outlive it.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::notifications
