#pragma once
// The rules of reminders: production of due reminders, the schedule, what a
// member sees and dismisses, the member's options, and the e-mail digests.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/notifications/notifications.hpp"
#include "internal/notifications/repository.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/mail/mail.hpp"

namespace zorv::notifications {

// The server's clock.
using Clock = std::function<Timestamp()>;
// The calendar day a point in time falls on in the server's time zone.
using Zone = std::function<Date(Timestamp)>;

// The local time zone of the process.
Date LocalDateOf(Timestamp t);

// What a background step did: the rows or digests it made, and the first
// failure it met (the step goes on past a failure where it can).
struct Outcome {
  int64_t Count = 0;
  std::optional<platform::Error> Err;
};

class Service {
 public:
  // `mailer` may be null (no mail at all); `now` and `zone` default to the
  // system clock and the process's local time zone.
  Service(std::unique_ptr<Repository> repo, std::shared_ptr<const platform::Sender> mailer, Clock now = {},
          Zone zone = {});

  // Writes the reminders due through today that do not exist yet, for every
  // account with a reminder day; the number written. A failed row does not
  // stop the others: the first failure comes back in the outcome.
  Outcome ProduceDue(const platform::Context& ctx);
  // The next due date of every reminder day of the household's accounts.
  std::vector<ScheduledReminder> Schedule(const platform::Context& ctx, Uuid household);
  std::vector<Notification> List(const platform::Context& ctx, Uuid household, Uuid user);
  int64_t UnreadCount(const platform::Context& ctx, Uuid household, Uuid user);
  // ErrNotFound when the household has no reminder with this id.
  void Dismiss(const platform::Context& ctx, Uuid household, Uuid user, Uuid id);
  int64_t DismissAll(const platform::Context& ctx, Uuid household, Uuid user);
  Preferences GetPreferences(const platform::Context& ctx, Uuid user);
  // Stores both options as given (an option left out of a request is off).
  Preferences SetPreferences(const platform::Context& ctx, Uuid user, const PreferencesInput& in);
  std::vector<EmailAttempt> ListRecentAttempts(const platform::Context& ctx, Uuid household);
  // Mails each member who wants e-mail one digest of the reminders waiting
  // for them, and records an attempt per reminder, so a reminder reaches a
  // member at most once; the number of digests sent. Without an enabled
  // sender nothing is read, sent or recorded. Deliveries of the process run
  // one at a time.
  Outcome DeliverPending(const platform::Context& ctx);

 private:
  Outcome deliverHousehold(const platform::Context& ctx, Uuid household);
  Preferences decorate(const PreferencesInput& stored) const;
  bool mailAvailable() const { return mailer_ && mailer_->Enabled(); }
  Date today() const { return zone_(now_()); }

  std::unique_ptr<Repository> repo_;
  std::shared_ptr<const platform::Sender> mailer_;
  Clock now_;
  Zone zone_;
};

}  // namespace zorv::notifications
