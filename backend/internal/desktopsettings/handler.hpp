#pragma once
// The routes of the desktop settings (the passphrase lock under /desktop, the
// mail settings under /settings/email) and the lock middleware, which answers 423 to every /api/ request
// but the lock status and the unlock while a passphrase is set and not given.
//
// A passphrase change never leaves the stored secrets under a key the saved
// lock cannot give back: the new lock is saved first, together with the old
// key sealed under the new one; then the secrets are re-sealed (all or none);
// then the file is saved again without the old key. A change cut short at any
// point is finished by the next unlock with the new passphrase.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktopsettings/lock.hpp"
#include "internal/desktopsettings/mail.hpp"
#include "internal/desktopsettings/store.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/log/log.hpp"

namespace zorv::desktopsettings {

// Re-seals stored secrets from the old key to the new one; an empty key means
// stored without one. Throws on failure, having changed nothing.
using RekeyFunc =
    std::function<void(const platform::Context& ctx, const std::string& oldKey, const std::string& newKey)>;

class Handler {
 public:
  // `rateLimiter` (may be empty) wraps the unlock route; `sender` proves new
  // mail settings and sends the test message.
  Handler(Store& store, Lockstate& state, const Sender& sender, platform::Middleware rateLimiter,
          platform::Logger logger);

  // Called in registration order on every change of the key.
  void OnRekey(RekeyFunc fn) { onRekey_.push_back(std::move(fn)); }
  // Started in a thread of the caller's choosing after each successful unlock.
  void OnUnlock(std::function<void()> fn) { onUnlock_ = std::move(fn); }
  // Held around the re-key and the switch of the in-memory key, so that no
  // secret is sealed under a key that is about to go (the bank-sync
  // credential lock).
  void GuardKeySwitch(std::recursive_mutex& mu) { keyMu_ = &mu; }
  // Tests: told at each step of a change ("settings written", "re-keyed").
  void SetStepHook(std::function<void(std::string_view)> hook) { step_ = std::move(hook); }

  void Mount(platform::Router& r);
  // The lock middleware, the last one of the main chain.
  platform::Middleware LockMiddleware();

 private:
  void lockStatus(platform::ResponseWriter& w, platform::Request& r);
  void unlock(platform::ResponseWriter& w, platform::Request& r);
  void setPassphrase(platform::ResponseWriter& w, platform::Request& r);
  void removePassphrase(platform::ResponseWriter& w, platform::Request& r);
  void getEmail(platform::ResponseWriter& w, platform::Request& r);
  void putEmail(platform::ResponseWriter& w, platform::Request& r);
  void deleteEmail(platform::ResponseWriter& w, platform::Request& r);
  void testEmail(platform::ResponseWriter& w, platform::Request& r);
  static void writeSettingsError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  void rekey(const platform::Context& ctx, const std::string& oldKey, const std::string& newKey);
  // Finishes a change cut short (the file holds the old key sealed under
  // `key`); saves the file without the entry.
  void finishPending(const platform::Context& ctx, File& f, const std::string& key, const Store::Save& save);
  void step(std::string_view name) const {
    if (step_) step_(name);
  }
  std::unique_lock<std::recursive_mutex> keyLock() const {
    return keyMu_ ? std::unique_lock<std::recursive_mutex>(*keyMu_) : std::unique_lock<std::recursive_mutex>();
  }

  Store& store_;
  Lockstate& state_;
  const Sender& sender_;
  platform::Middleware rateLimiter_;
  platform::Logger logger_;
  std::vector<RekeyFunc> onRekey_;
  std::function<void()> onUnlock_;
  std::recursive_mutex* keyMu_ = nullptr;
  std::function<void(std::string_view)> step_;
};

}  // namespace zorv::desktopsettings
