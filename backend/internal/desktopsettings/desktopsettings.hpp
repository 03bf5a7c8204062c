#pragma once
// The desktop settings: the passphrase lock and the desktop's own mail
// settings, kept in one small JSON file beside the SQLite database (desktop
// mode only). The file never holds a secret in plain text: the lock keeps a
// password hash and the salt of the key, the mail password is sealed under
// that key.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::desktopsettings {

inline constexpr std::string_view kFileName = "desktop-settings.json";

struct Lock {
  std::string salt;      // 16 random bytes, standard base64 without padding
  std::string verifier;  // the password hash of the passphrase
};
BOOST_DESCRIBE_STRUCT(Lock, (), (salt, verifier))

struct Mail {
  std::string host;
  std::string port;
  std::string username;
  std::string from;
  std::string passwordNonce;       // the mail password sealed under the passphrase key
  std::string passwordCiphertext;  // (both empty: no password)

  [[nodiscard]] bool HasPassword() const { return !passwordCiphertext.empty(); }
};
BOOST_DESCRIBE_STRUCT(Mail, (), (host, port, username, from, passwordNonce, passwordCiphertext))
ZORV_JSON_RULES(Mail, platform::json::OmitEmpty("username"), platform::json::OmitEmpty("passwordNonce"),
                platform::json::OmitEmpty("passwordCiphertext"))

// A passphrase change in progress: the file already holds the new lock while
// the stored secrets may still be sealed under the old key, which is kept
// here sealed under the new one (both empty: there was no old key). The
// unlock finishes the change; a completed change removes the entry.
struct PendingRekey {
  std::string oldKeyNonce;
  std::string oldKeyCiphertext;
};
BOOST_DESCRIBE_STRUCT(PendingRekey, (), (oldKeyNonce, oldKeyCiphertext))

struct File {
  int version = 1;
  std::optional<Lock> lock;
  std::optional<Mail> mail;
  std::optional<PendingRekey> pendingRekey;
  // Not part of the file: which file could not be read and why, when it
  // exists but is unreadable ("the settings file <path> cannot be read:
  // <reason>"). Such a file reads as locked, and nothing overwrites it.
  std::optional<std::string> unreadable;
};
BOOST_DESCRIBE_STRUCT(File, (), (version, lock, mail, pendingRekey))
ZORV_JSON_RULES(File, platform::json::OmitEmpty("lock"), platform::json::OmitEmpty("mail"),
                platform::json::OmitEmpty("pendingRekey"))
ZORV_JSON_CODEC(File);

inline const platform::ErrorCode ErrWrongPassphrase{"incorrect passphrase", "WrongPassphraseError"};
// The settings file exists but cannot be read; the message names the file and
// the reason (409: the unlock and every change wait until it is readable).
inline const platform::ErrorCode ErrSettingsUnreadable{"desktop settings unreadable", "SettingsUnreadableError"};
// A request that the settings' state refuses; the message says why (409).
inline const platform::ErrorCode ErrConflict{"conflict", "ConflictError"};
inline const platform::ErrorCode ErrLocked{"locked", "LockedError"};
// The verification message of new mail settings failed; the message is the failure's (422).
inline const platform::ErrorCode ErrMailFailed{"send mail failed", "MailError"};
inline const platform::ErrorCode ErrNoMailServer{"no email server is configured"};
inline const platform::ErrorCode ErrNotSignedIn{"not signed in"};

// The bodies of the lock and e-mail settings routes.

struct passphraseRequest {
  std::optional<std::string> currentPassphrase;
  std::string passphrase;
};
BOOST_DESCRIBE_STRUCT(passphraseRequest, (), (currentPassphrase, passphrase))
ZORV_JSON_CODEC(passphraseRequest);

struct lockStatusResponse {
  bool passphraseSet = false;
  bool unlocked = false;
  std::string unreadable;  // which settings file cannot be read and why; left out when readable
};
BOOST_DESCRIBE_STRUCT(lockStatusResponse, (), (passphraseSet, unlocked, unreadable))
ZORV_JSON_RULES(lockStatusResponse, platform::json::OmitEmpty("unreadable"))
ZORV_JSON_CODEC(lockStatusResponse);

struct emailSettingsRequest {
  std::string host;
  std::string port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string fromAddress;
};
BOOST_DESCRIBE_STRUCT(emailSettingsRequest, (), (host, port, username, password, fromAddress))
ZORV_JSON_CODEC(emailSettingsRequest);

struct emailSettingsResponse {
  bool configured = false;
  bool passphraseSet = false;
  std::string host;
  std::string port;
  std::string username;
  std::string fromAddress;
  bool passwordSet = false;
};
BOOST_DESCRIBE_STRUCT(emailSettingsResponse, (),
                      (configured, passphraseSet, host, port, username, fromAddress, passwordSet))
ZORV_JSON_RULES(emailSettingsResponse, platform::json::OmitEmpty("host"), platform::json::OmitEmpty("port"),
                platform::json::OmitEmpty("username"), platform::json::OmitEmpty("fromAddress"))
ZORV_JSON_CODEC(emailSettingsResponse);

}  // namespace zorv::desktopsettings
