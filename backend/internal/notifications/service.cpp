#include "internal/notifications/service.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <set>

#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::notifications {

namespace {

// Rows written per statement by production.
constexpr std::size_t kInsertBatch = 2000;

// Two passes may run at once (the start-up or hourly pass beside one started
// by a desktop unlock). Both would list the same waiting reminders before
// either recorded its attempts, and each would mail them; deliveries of the
// process therefore take turns.
std::mutex& deliveryTurn() {
  static std::mutex mu;
  return mu;
}

// Remembers the first failure only.
void remember(std::optional<platform::Error>& first, platform::Error err) {
  if (!first) first = std::move(err);
}

}  // namespace

Date LocalDateOf(Timestamp t) {
  const std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  localtime_r(&s, &local);
  return Date::FromYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Service::Service(std::unique_ptr<Repository> repo, std::shared_ptr<const platform::Sender> mailer, Clock now,
                 Zone zone)
    : repo_(std::move(repo)),
      mailer_(std::move(mailer)),
      now_(now ? std::move(now) : Clock([] { return Timestamp::Now(); })),
      zone_(zone ? std::move(zone) : Zone(&LocalDateOf)) {}

Outcome Service::ProduceDue(const platform::Context& ctx) {
  std::vector<AccountReminderDays> accounts;
  try {
    accounts = repo_->ListAccountsWithReminderDays(ctx);
  } catch (const platform::Error& e) {
    return {0, e};
  }
  const Date day = today();
  std::vector<InsertParams> rows;
  for (const AccountReminderDays& a : accounts) {
    for (const ReminderDay& d : a.Days()) {
      for (const Date due : dueDatesThrough(d.Day, day)) rows.push_back({a.HouseholdID, a.BookID, a.ID, d.Kind, due});
    }
  }

  // Rows go in batches; a batch that fails writes nothing and its rows are
  // written one by one, so one bad row leaves the others written.
  Outcome out;
  for (std::size_t at = 0; at < rows.size(); at += kInsertBatch) {
    const std::vector<InsertParams> batch(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kInsertBatch)));
    try {
      out.Count += repo_->InsertBatch(ctx, batch);
      continue;
    } catch (const platform::Error& e) {
      if (ctx.Done()) {
        remember(out.Err, e);
        return out;
      }
    }
    for (const InsertParams& p : batch) {
      try {
        if (repo_->Insert(ctx, p)) ++out.Count;
      } catch (const platform::Error& e) {
        remember(out.Err, e.Wrap(fmt::format("account {}", p.AccountID.String())));
        if (ctx.Done()) return out;
      }
    }
  }
  return out;
}

std::vector<ScheduledReminder> Service::Schedule(const platform::Context& ctx, Uuid household) {
  std::vector<AccountReminderDays> accounts;
  try {
    accounts = repo_->ListHouseholdAccountsWithReminderDays(ctx, household);
  } catch (const platform::Error& e) {
    throw e.Wrap("list accounts with reminder days");
  }
  const Date day = today();
  std::vector<ScheduledReminder> out;
  for (const AccountReminderDays& a : accounts) {
    for (const ReminderDay& d : a.Days()) {
      out.push_back({a.ID, a.Name, a.BookID, d.Kind, d.Day, nextDueDate(d.Day, day).String()});
    }
  }
  return out;
}

std::vector<Notification> Service::List(const platform::Context& ctx, Uuid household, Uuid user) {
  return repo_->ListUnread(ctx, household, user);
}

int64_t Service::UnreadCount(const platform::Context& ctx, Uuid household, Uuid user) {
  return repo_->CountUnread(ctx, household, user);
}

void Service::Dismiss(const platform::Context& ctx, Uuid household, Uuid user, Uuid id) {
  if (!repo_->Exists(ctx, household, id)) throw platform::Error(ErrNotFound);
  repo_->Dismiss(ctx, id, user);
}

int64_t Service::DismissAll(const platform::Context& ctx, Uuid household, Uuid user) {
  return repo_->DismissAll(ctx, household, user);
}

Preferences Service::GetPreferences(const platform::Context& ctx, Uuid user) {
  return decorate(repo_->GetPreferences(ctx, user));
}

Preferences Service::SetPreferences(const platform::Context& ctx, Uuid user, const PreferencesInput& in) {
  return decorate(repo_->UpsertPreferences(ctx, user, in));
}

// The stored options as they are (e-mail may stay on while no mail can be
// sent), with whether this server can mail at all.
Preferences Service::decorate(const PreferencesInput& stored) const {
  Preferences out{stored.ShowOnSignin, stored.EmailEnabled, mailAvailable(), std::nullopt};
  if (!out.EmailAvailable) out.EmailUnavailableReason = std::string(kEmailUnavailableReason);
  return out;
}

std::vector<EmailAttempt> Service::ListRecentAttempts(const platform::Context& ctx, Uuid household) {
  return repo_->ListRecentAttempts(ctx, household);
}

Outcome Service::DeliverPending(const platform::Context& ctx) {
  if (!mailAvailable()) return {};
  std::lock_guard turn(deliveryTurn());
  std::vector<AccountReminderDays> accounts;
  try {
    accounts = repo_->ListAccountsWithReminderDays(ctx);
  } catch (const platform::Error& e) {
    return {0, e};
  }
  // Only households with an account that still carries a reminder day.
  std::set<Uuid> households;
  for (const AccountReminderDays& a : accounts) households.insert(a.HouseholdID);
  Outcome out;
  for (const Uuid& h : households) {
    Outcome one = deliverHousehold(ctx, h);
    out.Count += one.Count;
    if (one.Err) remember(out.Err, std::move(*one.Err));
  }
  return out;
}

Outcome Service::deliverHousehold(const platform::Context& ctx, Uuid household) {
  std::vector<Member> members;
  try {
    members = repo_->ListMembersWantingEmail(ctx, household);
  } catch (const platform::Error& e) {
    return {0, e};
  }
  Outcome out;
  for (const Member& m : members) {
    std::vector<PendingEmail> pending;
    try {
      pending = repo_->ListNeedingEmail(ctx, household, m.ID);
    } catch (const platform::Error& e) {
      remember(out.Err, e.Wrap(fmt::format("list pending for {}", m.Email)));
      continue;
    }
    if (pending.empty()) continue;

    const auto [subject, body] = composeDigest(pending);
    // The sender may deliver the member's mail elsewhere: the attempt names
    // the address it went to.
    const std::string to = mailer_->DeliveredTo(m.Email);
    // A digest is an outside call of its household like the members' own
    // mails; the runner holds no request thread, so it waits for the place.
    // When the pass is stopped first, the digest stays pending.
    platform::OutboundLimiter::Slot place;
    try {
      place = platform::OutboundCalls().Await(ctx, household.String(), mailer_->TimeLimit());
    } catch (const platform::Error& e) {
      remember(out.Err, e.Wrap("wait to send"));
      return out;
    }
    std::optional<platform::Error> sendErr;
    try {
      // Captured by name: not every compiler this builds with captures a structured binding.
      place.Follow([&, &subject = subject, &body = body] { mailer_->Send(to, subject, body); });
    } catch (const platform::Error& e) {
      sendErr = e;
    }
    // Every item is recorded, sent or not: a failed send is never retried.
    const std::optional<std::string> errText = sendErr ? std::optional<std::string>(sendErr->Message()) : std::nullopt;
    for (const PendingEmail& p : pending) {
      try {
        repo_->RecordAttempt(ctx, p.NotificationID, m.ID, !sendErr, errText, to);
      } catch (const platform::Error& e) {
        remember(out.Err, e.Wrap("record attempt"));
      }
    }
    if (sendErr) {
      remember(out.Err, sendErr->Wrap(fmt::format("send to {}", to)));
    } else {
      ++out.Count;
    }
  }
  return out;
}

}  // namespace zorv::notifications
