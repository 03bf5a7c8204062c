// The desktop mail settings: the sender and the routes under /settings/email.

#include "internal/desktopsettings/mail.hpp"

#include <tuple>

#include "internal/auth/caller.hpp"
#include "internal/auth/service.hpp"
#include "internal/desktopsettings/handler.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/ratelimit/outbound.hpp"

namespace zorv::desktopsettings {

namespace {

[[noreturn]] void badRequest(std::string msg) { throw platform::Error(platform::ErrBadRequest, std::move(msg)); }

// The desktop's one person has no mailbox of their own in the books (their
// address is a placeholder): what is meant for them goes to the mail
// settings' own address.
std::string_view recipient(const File& f, std::string_view to) {
  // Without saved mail settings `to` comes back unchanged, even when empty. The result views
  // either `f` or the caller's text, so both must outlive it.
  return f.mail && (to.empty() || to == auth::DesktopUserEmail) ? std::string_view(f.mail->from) : to;
}

// A mail exchange is an outside call of the signed-in person's household:
// it holds one of its places while it lasts (429 when none is free).
platform::OutboundLimiter::Slot mailPlace(const platform::Request& r, std::chrono::seconds limit) {
  // The caller has to keep the returned slot in a named variable for the whole exchange; a
  // discarded slot would be destroyed before the mail is sent.
  auto user = auth::UserFromContext(r);
  if (!user) throw platform::Error(ErrNotSignedIn);
  return platform::OutboundCalls().Take(user->HouseholdID.String(), platform::OutsideCall::Mail, limit);
}

}  // namespace

Transport SMTPTransport(platform::SMTPOptions options, std::string port) {
  // The closure owns its options and port, since it outlives this call. With a fixed port of
  // "2525" and settings that say "587", the mail goes to 2525; with an empty one it goes to 587.
  return [options = std::move(options), fixed = std::move(port)](
             std::string_view host, std::string_view p, std::string_view username, std::string_view password,
             std::string_view from, std::string_view to, std::string_view subject, std::string_view body) {
    platform::SendMail(host, fixed.empty() ? p : std::string_view(fixed), username, password, from, to, subject, body,
                       options);
  };
}

bool Sender::Enabled() const {
  const File f = store_.Load();
  if (f.unreadable || !f.mail || f.mail->host.empty()) return false;
  // The state matters only when the file has a lock: without one, mail counts as enabled even if
  // Unlock or Clear never ran.
  return !f.lock || state_.Unlocked();
}

void Sender::Send(std::string_view to, std::string_view subject, std::string_view body) const {
  const File f = store_.Load();
  if (f.unreadable) throw platform::Error::Plain("read mail settings: " + *f.unreadable);
  if (!f.mail || f.mail->host.empty()) throw platform::Error(platform::ErrNoMailServer);
  // Everything but the password comes from the file; the password is taken from memory, where it
  // is held unsealed, so sending needs no key.
  transport_(f.mail->host, f.mail->port, f.mail->username, state_.MailPassword().first, f.mail->from, recipient(f, to),
             subject, body);
}

// The view may point into the File loaded in this expression, so it is copied to a string before
// that File goes away.
std::string Sender::DeliveredTo(std::string_view to) const { return std::string(recipient(store_.Load(), to)); }

void Handler::getEmail(platform::ResponseWriter& w, platform::Request&) {
  const File f = store_.Load();
  emailSettingsResponse out;
  out.configured = f.mail.has_value();
  out.passphraseSet = f.lock.has_value();
  if (f.mail) {
    out.host = f.mail->host;
    out.port = f.mail->port;
    out.username = f.mail->username;
    out.fromAddress = f.mail->from;
    // The client learns only whether a password is stored, not its text.
    out.passwordSet = f.mail->HasPassword();
  }
  platform::WriteJSON(w, 200, out);
}

void Handler::putEmail(platform::ResponseWriter& w, platform::Request& r) {
  std::optional<emailSettingsRequest> body;
  try {
    platform::json::DecodeFirstFrom(&platform::detail::ReadBodySome, &r, body, true);
  } catch (const platform::Error&) {
    badRequest(std::string(platform::ErrInvalidRequestBody.message));
  }
  // A decode that succeeds but leaves the optional empty gets the same answer as a malformed body.
  if (!body) badRequest(std::string(platform::ErrInvalidRequestBody.message));
  emailSettingsRequest req = std::move(*body);
  if (req.host.empty()) badRequest("host is required");
  if (req.fromAddress.empty()) badRequest("a from-address is required when a host is set");
  if (req.port.empty()) req.port = "587";

  const File f = store_.Load();
  if (f.unreadable) throw platform::Error(ErrSettingsUnreadable, "desktop settings unreadable: " + *f.unreadable);
  // The password is sealed under the passphrase's key, so a lock must exist first. No lock is a
  // conflict; a lock not yet opened is ErrLocked below.
  if (!f.lock) {
    throw platform::Error(
        ErrConflict,
        "set a passphrase before configuring email: there is nowhere to store the password safely until then");
  }
  // Key and flag are read in one call, so they belong to the same moment.
  const auto [key, unlocked] = state_.CurrentKey();
  if (!unlocked) throw platform::Error(ErrLocked);
  std::string password;
  // A missing password keeps the stored one, so a client can change the host without retyping it.
  // An empty string is a value of its own and removes the password.
  if (req.password) {
    password = *req.password;
  } else if (f.mail && f.mail->HasPassword()) {
    password = state_.MailPassword().first;
  }
  const std::string username = req.username.value_or("");

  // Proven before anything is saved, outside every lock.
  auto place = mailPlace(r, sender_.TimeLimit());
  try {
    // Uses the transport directly because Send would read the old settings from the store. The
    // message goes from the new from-address to itself, so a failure here leaves both the file and
    // memory as they were.
    sender_.Exchange()(req.host, req.port, username, password, req.fromAddress, req.fromAddress,
                       "Zorvane mail settings verified",
                       "This message confirms your email settings work. Nothing further is required.\n");
  } catch (const platform::Error& e) {
    throw platform::Error(ErrMailFailed, e.Message());
  }

  Mail next{req.host, req.port, username, req.fromAddress, "", ""};
  // With no password both sealed fields stay empty instead of holding an encrypted empty string.
  if (!password.empty()) std::tie(next.passwordNonce, next.passwordCiphertext) = EncryptPassword(key, password);
  // Only the mail part is replaced, on the File that Mutate hands over, so the copy loaded earlier
  // is not written back. Memory follows the file: if Mutate throws, the old password stays in use
  // with the old settings.
  store_.Mutate([&](File& file) { file.mail = next; });
  state_.SetMailPassword(password);
  w.WriteHeader(204);
}

void Handler::deleteEmail(platform::ResponseWriter& w, platform::Request&) {
  // Needs neither key nor unlocked state, and leaves the lock in place. Deleting settings that are
  // already gone changes nothing and still answers 204.
  store_.Mutate([](File& file) { file.mail.reset(); });
  state_.SetMailPassword("");
  w.WriteHeader(204);
}

void Handler::testEmail(platform::ResponseWriter& w, platform::Request& r) {
  auto user = auth::UserFromContext(r);
  if (!user) throw platform::Error(ErrNotSignedIn);
  // An unreadable file, a missing host and a closed lock all end in this one error, before an
  // outbound place is taken.
  if (!sender_.Enabled()) throw platform::Error(ErrNoMailServer);
  auto place = mailPlace(r, sender_.TimeLimit());
  try {
    // Send swaps the desktop user's placeholder address for the from-address, so the test reaches
    // a real mailbox. Unlike putEmail, this tries the saved settings.
    sender_.Send(user->Email, "Zorvane test message", "This is a test message. Your email settings are working.\n");
  } catch (const platform::Error& e) {
    throw platform::Error(ErrMailFailed, e.Message());
  }
  w.WriteHeader(204);
}

}  // namespace zorv::desktopsettings
