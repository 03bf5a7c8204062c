/*
 * Mounts the desktop settings routes, serves the passphrase ones and builds the middleware that
 * blocks the API while locked. The unlock and both passphrase changes work inside a Store::Hold
 * callback, which gets the file record and a save function. Where a lock exists, the passphrase is
 * verified first, a change left pending is finished with the resulting key, and then the route
 * does its own work and updates the key in state_. Failures leave as exceptions, which
 * writeSettingsError turns into answers.
 */
#include "internal/desktopsettings/handler.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "internal/auth/password.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::desktopsettings {

namespace {

// Compared as whole strings, so "/api/desktop/unlock/" with a trailing slash is not exempt. The
// entries carry the /api prefix that Mount's route names leave out; renaming a route there without
// changing its entry here would lock the user out of the unlock.
constexpr std::array<std::string_view, 2> kAlwaysAllowed = {"/api/desktop/lock-status", "/api/desktop/unlock"};

// The body read leniently: keys the record does not declare are ignored.
passphraseRequest decodePassphrase(platform::Request& r) {
  std::optional<passphraseRequest> body;
  try {
    platform::json::DecodeFirstFrom(&platform::detail::ReadBodySome, &r, body, true);
  } catch (const platform::Error&) {
    throw platform::Error(platform::ErrBadRequest, std::string(platform::ErrInvalidRequestBody.message));
  }
  if (!body) throw platform::Error(platform::ErrBadRequest, std::string(platform::ErrInvalidRequestBody.message));
  return *body;
}

[[noreturn]] void conflict(std::string msg) { throw platform::Error(ErrConflict, std::move(msg)); }

}  // namespace

Handler::Handler(Store& store, Lockstate& state, const Sender& sender, platform::Middleware rateLimiter,
                 platform::Logger logger)
    : store_(store), state_(state), sender_(sender), rateLimiter_(std::move(rateLimiter)), logger_(std::move(logger)) {}

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeSettingsError);
  routes.Get("/desktop/lock-status", &Handler::lockStatus);
  platform::Router limited = rateLimiter_ ? r.With(rateLimiter_) : r.WithList({});
  platform::Routes<Handler>(limited, *this, &Handler::writeSettingsError).Post("/desktop/unlock", &Handler::unlock);
  routes.Post("/desktop/passphrase", &Handler::setPassphrase);
  routes.Delete("/desktop/passphrase", &Handler::removePassphrase);
  routes.Get("/settings/email", &Handler::getEmail);
  routes.Put("/settings/email", &Handler::putEmail);
  routes.Delete("/settings/email", &Handler::deleteEmail);
  routes.Post("/settings/email/test", &Handler::testEmail);
}

platform::Middleware Handler::LockMiddleware() {
  return [this](platform::Handler next) -> platform::Handler {
    return [this, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
      if (r.path.rfind("/api/", 0) == 0 &&
          std::find(kAlwaysAllowed.begin(), kAlwaysAllowed.end(), r.path) == kAlwaysAllowed.end()) {
        const File f = store_.Load();
        // With no lock and no read error the request passes whatever state_ holds. An unreadable
        // file blocks even when a key is in memory.
        if (f.unreadable || (f.lock && !state_.Unlocked())) return platform::WriteError(w, 423, ErrLocked.message);
      }
      next(w, r);
    };
  };
}

void Handler::lockStatus(platform::ResponseWriter& w, platform::Request&) {
  const File f = store_.Load();
  // A file that cannot be read may hold a lock: it reads as locked.
  const bool set = f.lock.has_value() || f.unreadable.has_value();
  // Without a lock the answer is passphraseSet false and unlocked true; with a lock and no key in
  // memory it is true and false.
  platform::WriteJSON(w, 200, lockStatusResponse{set, set ? (!f.unreadable && state_.Unlocked()) : true,
                                                 f.unreadable.value_or("")});
}

void Handler::rekey(const platform::Context& ctx, const std::string& oldKey, const std::string& newKey) {
  for (const auto& fn : onRekey_) {
    try {
      fn(ctx, oldKey, newKey);
    } catch (...) {
      platform::RethrowWrapped("re-encrypt stored secrets");
    }
  }
}

void Handler::finishPending(const platform::Context& ctx, File& f, const std::string& key, const Store::Save& save) {
  if (!f.pendingRekey) return;
  std::string oldKey;
  // An empty ciphertext marks a first passphrase: oldKey stays empty, and the re-key seals secrets
  // that were stored plain.
  if (!f.pendingRekey->oldKeyCiphertext.empty()) {
    try {
      oldKey = DecryptPassword(key, f.pendingRekey->oldKeyNonce, f.pendingRekey->oldKeyCiphertext);
    } catch (...) {
      platform::RethrowWrapped("open the previous key");
    }
  }
  {
    auto held = keyLock();
    rekey(ctx, oldKey, key);
  }
  // The entry goes after the re-key, so a failure before the save completes leaves it in the file
  // and the next unlock tries again.
  f.pendingRekey.reset();
  save(f);
  logger_.Info("finished an interrupted passphrase change");
}

void Handler::unlock(platform::ResponseWriter& w, platform::Request& r) {
  const passphraseRequest req = decodePassphrase(r);
  std::string key, mailPassword;
  store_.Hold([&](File& f, const Store::Save& save) {
    if (!f.lock) conflict("no passphrase is set");
    key = Verify(*f.lock, req.passphrase);
    finishPending(r.ctx, f, key, save);
    // The mail password needs no re-key above: setPassphrase seals it again in the same save that
    // writes the new lock, so it opens under this key even when a change was pending.
    if (f.mail && f.mail->HasPassword()) {
      try {
        mailPassword = DecryptPassword(key, f.mail->passwordNonce, f.mail->passwordCiphertext);
      } catch (const platform::Error&) {
        mailPassword.clear();  // unusable until the mail settings are saved again
      }
    }
    state_.Unlock(key, mailPassword);
  });
  if (onUnlock_) onUnlock_();
  w.WriteHeader(204);
}

void Handler::setPassphrase(platform::ResponseWriter& w, platform::Request& r) {
  const passphraseRequest req = decodePassphrase(r);
  try {
    auth::ValidatePassword(req.passphrase);
  } catch (const platform::Error& e) {
    throw platform::Error(platform::ErrBadRequest, e.Message());
  }
  store_.Hold([&](File& f, const Store::Save& save) {
    // Presence counts, not content: an empty currentPassphrase with no lock is still a conflict.
    if (!f.lock && req.currentPassphrase) conflict("no passphrase is set, so there is no current one to supply");
    if (f.lock && !req.currentPassphrase) conflict("a passphrase is already set; supply the current one to change it");
    std::string oldKey;
    if (f.lock) {
      oldKey = Verify(*f.lock, *req.currentPassphrase);
      finishPending(r.ctx, f, oldKey, save);
    }
    auto [lock, newKey] = NewLock(req.passphrase);
    // Copied after finishPending, so a restore cannot bring back an entry whose old key is already
    // out of use.
    const File before = f;

    File next = f;
    next.lock = lock;
    std::string mailPassword = state_.MailPassword().first;
    if (f.mail && f.mail->HasPassword()) {
      mailPassword = DecryptPassword(oldKey, f.mail->passwordNonce, f.mail->passwordCiphertext);
      std::tie(next.mail->passwordNonce, next.mail->passwordCiphertext) = EncryptPassword(newKey, mailPassword);
    }
    PendingRekey pending;
    // On a first passphrase both fields stay empty, yet the entry is still written: it tells the
    // unlock that plain secrets may remain.
    if (!oldKey.empty()) std::tie(pending.oldKeyNonce, pending.oldKeyCiphertext) = EncryptPassword(newKey, oldKey);
    next.pendingRekey = pending;
    save(next);
    // Stands outside the try below, so a hook that throws here leaves the new lock and the pending
    // entry in the file, as a crash would.
    step("settings written");

    {
      auto held = keyLock();
      try {
        rekey(r.ctx, oldKey, newKey);
      } catch (...) {
        // Nothing was re-sealed: the old file is the truth again.
        try {
          save(before);
        } catch (...) {
          logger_.Error("restore desktop settings after a failed re-key",
                        {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
        }
        throw;
      }
      // Switched under the same guard as the re-key, so nobody who takes that mutex can seal a
      // secret with the old key in between.
      state_.Unlock(newKey, mailPassword);
    }
    step("re-keyed");

    next.pendingRekey.reset();
    try {
      save(next);
    } catch (...) {
      // The change holds: the entry left behind only makes the next unlock
      // re-seal again, which keeps what is already under the new key.
      logger_.Error("remove the pending re-key entry",
                    {platform::StrAttr("error", platform::SafeErr(std::current_exception()))});
    }
  });
  w.WriteHeader(204);
}

void Handler::removePassphrase(platform::ResponseWriter& w, platform::Request& r) {
  // The passphrase field carries the current passphrase here; currentPassphrase is not looked at.
  const passphraseRequest req = decodePassphrase(r);
  store_.Hold([&](File& f, const Store::Save& save) {
    if (!f.lock) conflict("no passphrase is set");
    const std::string oldKey = Verify(*f.lock, req.passphrase);
    finishPending(r.ctx, f, oldKey, save);
    // Plain secrets open in every state, so they are written before the file:
    // a failed write leaves the old lock over plain secrets, which still opens.
    {
      auto held = keyLock();
      rekey(r.ctx, oldKey, "");
      state_.Clear();
    }
    f.lock.reset();
    f.mail.reset();
    f.pendingRekey.reset();
    save(f);
  });
  w.WriteHeader(204);
}

void Handler::writeSettingsError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  // Errors outside the table, such as the ErrBadRequest thrown above, are left to WriteErrorFrom.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {{&ErrConflict, 409},
                            {&ErrSettingsUnreadable, 409},
                            {&ErrWrongPassphrase, 401},
                            {&ErrLocked, 423},
                            {&ErrMailFailed, 422},
                            {&ErrNoMailServer, 409},
                            {&ErrNotSignedIn, 401}});
}

}  // namespace zorv::desktopsettings
