// The notifications repository, written once over the Queries of either engine.

#include "internal/notifications/repository.hpp"

#include <boost/json.hpp>

#include "db/queries/notification_attempts_statements.hpp"
#include "db/queries/notification_prefs_statements.hpp"
#include "db/queries/notifications_statements.hpp"
#include "internal/storage/run.hpp"

namespace zorv::notifications {

namespace dbq = db::queries;

namespace {

// Serves both the all-accounts and the one-household listing, so both queries must yield this row
// type. The braces fill AccountReminderDays by position: BookID comes before HouseholdID, and as
// both are Uuids a swap would still compile.
std::vector<AccountReminderDays> daysFromRows(const std::vector<dbq::ListAccountsWithReminderDaysRow>& rows) {
  std::vector<AccountReminderDays> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.ID, r.Name, r.StatementDay, r.PaymentDay, r.BookID, r.HouseholdID});
  return out;
}

}  // namespace

// The repository over the statements of one engine (db::queries::QueriesOf).
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : q_(Queries::New(database)) {}

  int64_t CountUnread(const platform::Context& ctx, Uuid household, Uuid user) override {
    return storage::Run("count unread notifications", [&] {
      return q_.CountUnreadNotifications(ctx, dbq::CountUnreadNotificationsParams{household, user});
    });
  }

  // Only the notification and the member reach the statement. No household is passed, so a caller
  // that must know whether the notification belongs to a household asks Exists.
  void Dismiss(const platform::Context& ctx, Uuid notification, Uuid user) override {
    storage::Run("dismiss notification", [&] {
      q_.DismissNotification(ctx, dbq::DismissNotificationParams{notification, user});
    });
  }

  int64_t DismissAll(const platform::Context& ctx, Uuid household, Uuid user) override {
    return storage::Run("dismiss all notifications", [&] {
      return q_.DismissAllNotifications(ctx, dbq::DismissAllNotificationsParams{household, user});
    });
  }

  bool Exists(const platform::Context& ctx, Uuid household, Uuid id) override {
    return storage::Find("get notification", [&] {
             // The parameters go id first, household second, the reverse of this method's own
             // order. Both are Uuids, so mixing them up would compile and the lookup would just
             // find nothing.
             return q_.GetNotification(ctx, dbq::GetNotificationParams{id, household});
           }).has_value();
  }

  PreferencesInput GetPreferences(const platform::Context& ctx, Uuid user) override {
    auto row = storage::Find("get notification preferences",
                             [&] { return q_.GetUserNotificationPreferences(ctx, user); });
    // A missing row is an ordinary answer, not an error: the empty braces give a PreferencesInput
    // with its default values, and reading does not create the row.
    if (!row) return {};
    return {row->ShowOnSignin, row->EmailEnabled};
  }

  bool Insert(const platform::Context& ctx, const InsertParams& p) override {
    return storage::Run("insert notification", [&] {
             // The id is new on every call and so cannot reveal a duplicate; account, kind and due
             // date do. Inserting the same three a second time writes 0 rows, and 0 > 0 gives
             // false.
             return q_.InsertNotification(ctx, dbq::InsertNotificationParams{Uuid::New(), p.HouseholdID, p.BookID,
                                                                               p.AccountID, p.Kind, p.DueDate});
           }) > 0;
  }

  int64_t InsertBatch(const platform::Context& ctx, const std::vector<InsertParams>& rows) override {
    // No rows means no statement at all, so a pass with nothing due does not touch the database
    // here.
    if (rows.empty()) return 0;
    return storage::Run("insert notifications", [&] {
      // The condition depends on the template parameter, so the branch for the other engine is
      // never instantiated. A plain `if` would need both insert methods on every Queries type.
      if constexpr (Queries::kEngine == db::Engine::Postgres) {
        dbq::InsertNotificationsParams p;
        // Six parallel lists, where entry i of each together makes row i: three reminders give six
        // lists of three and one call. Every list must get exactly one entry per row, or values of
        // different reminders would be paired.
        for (const InsertParams& r : rows) {
          p.IDs.push_back(Uuid::New());
          p.HouseholdIDs.push_back(r.HouseholdID);
          p.BookIDs.push_back(r.BookID);
          p.AccountIDs.push_back(r.AccountID);
          p.Kinds.push_back(r.Kind);
          p.DueDates.push_back(r.DueDate.String());
        }
        return q_.InsertNotifications(ctx, p);
      } else {
        // One JSON array of rows: a single parameter, however many rows.
        boost::json::array list;
        list.reserve(rows.size());
        // The inner arrays carry no field names, so position alone tells the values apart: id,
        // household, book, account, kind, due date. Two reminders give two arrays of six strings
        // inside the outer one. A change of order here has to be matched in the statement that
        // reads it.
        for (const InsertParams& r : rows) {
          list.emplace_back(boost::json::array{boost::json::string(Uuid::New().String()),
                                               boost::json::string(r.HouseholdID.String()),
                                               boost::json::string(r.BookID.String()),
                                               boost::json::string(r.AccountID.String()),
                                               boost::json::string(r.Kind),
                                               boost::json::string(r.DueDate.String())});
        }
        return q_.InsertNotificationRows(ctx, boost::json::serialize(list));
      }
    });
  }

  std::vector<AccountReminderDays> ListAccountsWithReminderDays(const platform::Context& ctx) override {
    return daysFromRows(
        storage::Run("list accounts with reminder days", [&] { return q_.ListAccountsWithReminderDays(ctx); }));
  }

  std::vector<AccountReminderDays> ListHouseholdAccountsWithReminderDays(const platform::Context& ctx,
                                                                         Uuid household) override {
    return daysFromRows(storage::Run("list household accounts with reminder days", [&] {
      return q_.ListHouseholdAccountsWithReminderDays(ctx, household);
    }));
  }

  std::vector<Member> ListMembersWantingEmail(const platform::Context& ctx, Uuid household) override {
    auto rows = storage::Run("list members wanting email",
                             [&] { return q_.ListHouseholdMembersWantingEmail(ctx, household); });
    std::vector<Member> out;
    out.reserve(rows.size());
    // The strings are moved out, which is why `rows` is not const and the loop takes a plain
    // reference; the rows must not be read afterwards. The listings below do the same.
    for (auto& r : rows) out.push_back({r.ID, std::move(r.Email)});
    return out;
  }

  std::vector<PendingEmail> ListNeedingEmail(const platform::Context& ctx, Uuid household, Uuid user) override {
    auto rows = storage::Run("list notifications needing email", [&] {
      return q_.ListNotificationsNeedingEmail(ctx, dbq::ListNotificationsNeedingEmailParams{household, user});
    });
    std::vector<PendingEmail> out;
    out.reserve(rows.size());
    // The due date leaves as text, the form the digest prints. Items are appended in the order the
    // query gave, so the ordering promised by the interface rests on the statement alone.
    for (auto& r : rows) out.push_back({r.ID, std::move(r.Kind), r.DueDate.String(), r.AccountID, std::move(r.AccountName)});
    return out;
  }

  std::vector<EmailAttempt> ListRecentAttempts(const platform::Context& ctx, Uuid household) override {
    auto rows = storage::Run("list recent email attempts", [&] { return q_.ListRecentEmailAttempts(ctx, household); });
    std::vector<EmailAttempt> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      out.push_back({r.NotificationID, std::move(r.AccountName), std::move(r.RecipientEmail), r.AttemptedAt,
                     r.Succeeded, std::move(r.Error)});
    }
    return out;
  }

  std::vector<Notification> ListUnread(const platform::Context& ctx, Uuid household, Uuid user) override {
    auto rows = storage::Run("list unread notifications", [&] {
      return q_.ListUnreadNotifications(ctx, dbq::ListUnreadNotificationsParams{household, user});
    });
    std::vector<Notification> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      // One optional column fills two neighbouring fields, whether a favicon was fetched and when,
      // so the flag and the time cannot disagree. The values are again matched by position.
      out.push_back({r.ID, std::move(r.Kind), r.DueDate.String(), r.CreatedAt, r.AccountID, std::move(r.AccountName),
                     std::move(r.AccountInstitution), std::move(r.AccountType), r.AccountFaviconFetchedAt.has_value(),
                     r.AccountFaviconFetchedAt, r.BookID});
    }
    return out;
  }

  void RecordAttempt(const platform::Context& ctx, Uuid notification, Uuid user, bool succeeded,
                     const std::optional<std::string>& error, const std::string& recipient) override {
    // A failure is recorded like a success, only with `succeeded` false and perhaps an error text.
    // Since ListNeedingEmail leaves out reminders that have an attempt, a recorded failure also
    // takes the reminder off that list. The recipient is passed as text beside the user id, so the
    // attempt keeps the address that was used.
    storage::Run("record email attempt", [&] {
      q_.RecordEmailAttempt(ctx, dbq::RecordEmailAttemptParams{notification, user, succeeded, error, recipient});
    });
  }

  PreferencesInput UpsertPreferences(const platform::Context& ctx, Uuid user, const PreferencesInput& p) override {
    auto row = storage::Run("upsert notification preferences", [&] {
      return q_.UpsertUserNotificationPreferences(
          ctx, dbq::UpsertUserNotificationPreferencesParams{user, p.ShowOnSignin, p.EmailEnabled});
    });
    // Answers from the row the statement returned, not from `p`, so the caller sees what the
    // database holds.
    return {row.ShowOnSignin, row.EmailEnabled};
  }

 private:
  Queries q_;
};

// The engine is picked at run time from `database`, while the branch in InsertBatch is settled
// when each engine's class is compiled. The three query sets listed supply the statements used
// above; a method that needs a statement from another set needs that set added here.
std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Notifications, dbq::NotificationAttempts, dbq::NotificationPrefs>(
      database);
}

}  // namespace zorv::notifications
