/*
 * Keeps sign-ins that still wait for a code, and enrolments under way, in memory behind one mutex.
 * Create stores a record under a random nonce and returns a signed token; Lookup checks that token
 * and leads back to the record, which Finish, Remove, or the last allowed Fail takes out. The
 * token alone is not enough: once its record is gone, it is refused even with a good signature.
 * Callers share the records through shared_ptr, so one may outlive its place in the map, and the
 * removals that follow an attempt compare addresses as well as keys. The functions at the end
 * make, normalise and hash the codes sent by email.
 */
#include "internal/auth/pending.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <fmt/format.h>

#include "internal/auth/errors.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

std::string RandomBytes(int n) {
  std::string out(static_cast<size_t>(n), '\0');
  // RAND_bytes returns 1 only on success; anything else must throw, or the zero-filled buffer
  // would pass as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) {
    throw platform::Error::Plain("random source failed");
  }
  return out;
}

}  // namespace

PendingStore::PendingStore(std::string_view appSecretKey, Clock now) : now_(std::move(now)) {
  if (!appSecretKey.empty()) key_ = platform::deriveEnvKey(appSecretKey, "pending-signin");
  // Without an application secret the key is random and lives only in this object, so its tokens
  // fail in any other store, such as the one built after a restart.
  if (key_.empty()) key_ = RandomBytes(32);
}

// The token is base64url(payload) + "." + base64url(HMAC-SHA256 of the raw payload). Neither "|"
// nor "." can occur in the fields or in base64url, so Lookup can split both levels without
// escaping. No lock is needed, as only key_ is read.
std::string PendingStore::Sign(const platform::Uuid& userID, std::string_view nonce,
                               platform::Timestamp expires) const {
  std::string payload = fmt::format("{}|{}|{}", userID.String(), nonce, expires.UnixSeconds());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  return platform::Base64URLEncode(payload) + "." +
         platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::pair<std::string, std::shared_ptr<PendingSignin>> PendingStore::Create(const platform::Uuid& userID,
                                                                          std::vector<std::string> methods,
                                                                          std::chrono::microseconds lifetime) {
  std::string nonce = platform::Base64URLEncode(RandomBytes(16));
  platform::Timestamp now = now_();
  auto rec = std::make_shared<PendingSignin>();
  rec->UserID = userID;
  rec->Nonce = nonce;
  rec->Expires = now + lifetime;
  rec->Methods = std::move(methods);
  {
    std::lock_guard lock(mu_);
    // There is no timer for cleaning up: expired entries go when a new sign-in or enrolment
    // arrives.
    SweepLocked(now);
    signins_[nonce] = rec;
  }
  return {Sign(userID, nonce, rec->Expires), rec};
}

void PendingStore::SetEmailCode(PendingSignin& p, std::string codeHash) {
  platform::Timestamp now = now_();
  // Hash and time change under one lock, so EmailCode cannot return a new hash with an old time.
  std::lock_guard lock(mu_);
  p.EmailCodeHash = std::move(codeHash);
  p.EmailSentAt = now;
}

std::pair<std::string, platform::Timestamp> PendingStore::EmailCode(const PendingSignin& p) {
  std::lock_guard lock(mu_);
  // The copies are made before the lock is released.
  return {p.EmailCodeHash, p.EmailSentAt};
}

// The order matters: the signature is checked before any field is parsed, and the token's expiry
// before the map is searched. An expired sign-in therefore reports ErrCodeExpired even when a
// sweep has already dropped its record.
std::shared_ptr<PendingSignin> PendingStore::Lookup(std::string_view cookie) {
  auto dot = cookie.rfind('.');
  if (dot == std::string_view::npos) throw platform::Error(ErrPendingInvalid);
  std::optional<std::string> payload = platform::Base64URLDecode(cookie.substr(0, dot));
  std::optional<std::string> mac = platform::Base64URLDecode(cookie.substr(dot + 1));
  if (!payload || !mac) throw platform::Error(ErrPendingInvalid);
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(payload->data()), payload->size(), want, &len);
  // The length test comes first because CRYPTO_memcmp reads len bytes from both sides; its running
  // time does not depend on where they differ.
  if (mac->size() != len || CRYPTO_memcmp(mac->data(), want, len) != 0) throw platform::Error(ErrPendingInvalid);

  std::vector<std::string_view> parts;
  std::string_view rest = *payload;
  for (auto bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
    parts.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) throw platform::Error(ErrPendingInvalid);
  std::optional<platform::Uuid> userID = platform::Uuid::Parse(parts[0]);
  int64_t expiry = 0;
  auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), expiry);
  // The end test refuses digits followed by anything else, such as "12x".
  if (!userID || ec != std::errc() || end != parts[2].data() + parts[2].size()) {
    throw platform::Error(ErrPendingInvalid);
  }
  platform::Timestamp now = now_();
  std::lock_guard lock(mu_);
  if (now > platform::Timestamp::FromUnixSeconds(expiry)) {
    signins_.erase(std::string(parts[1]));
    throw platform::Error(ErrCodeExpired);
  }
  auto it = signins_.find(parts[1]);
  // Reached with a good signature when the sign-in was finished, removed or failed too often.
  if (it == signins_.end() || it->second->UserID != *userID) throw platform::Error(ErrPendingInvalid);
  if (now > it->second->Expires) {
    signins_.erase(it);
    throw platform::Error(ErrCodeExpired);
  }
  return it->second;
}

void PendingStore::Remove(std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (auto it = signins_.find(nonce); it != signins_.end()) signins_.erase(it);
}

// Claims the sign-in once. Two requests may hold the same record from Lookup; the first to get
// here erases it and gets true, the other gets false and must not complete the sign-in.
bool PendingStore::Finish(const PendingSignin& p) {
  std::lock_guard lock(mu_);
  auto it = signins_.find(p.Nonce);
  if (it == signins_.end() || it->second.get() != &p) return false;
  signins_.erase(it);
  return true;
}

// Counts a wrong code and returns the tries left. With mostTries 5, the fourth failure returns 1;
// the fifth erases the record and returns 0. The caller must hold its own shared_ptr to p, since
// the map's may go here.
int PendingStore::Fail(PendingSignin& p, int mostTries) {
  std::lock_guard lock(mu_);
  ++p.Tries;
  if (p.Tries < mostTries) return mostTries - p.Tries;
  // Only this record: a newer one under the same nonce cannot exist.
  if (auto it = signins_.find(p.Nonce); it != signins_.end() && it->second.get() == &p) signins_.erase(it);
  return 0;
}

void PendingStore::SetEnrolment(const platform::Uuid& userID, PendingEnrolment e) {
  platform::Timestamp now = now_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  // One enrolment per user: a new one replaces the old, whatever its kind, and brings its own
  // count of tries.
  enrolments_[userID] = std::make_shared<PendingEnrolment>(std::move(e));
}

std::shared_ptr<PendingEnrolment> PendingStore::Enrolment(const platform::Uuid& userID, std::string_view kind) {
  platform::Timestamp now = now_();
  std::lock_guard lock(mu_);
  auto it = enrolments_.find(userID);
  // An enrolment of another kind counts as none and stays stored.
  if (it == enrolments_.end() || it->second->Kind != kind) throw platform::Error(ErrNoEnrolment);
  if (now > it->second->Expires) {
    enrolments_.erase(it);
    throw platform::Error(ErrCodeExpired);
  }
  return it->second;
}

// True while tries remain: with mostTries 3, two failures return true and the third false. The key
// is the user, so the address tells this enrolment from a later one.
bool PendingStore::FailEnrolment(const platform::Uuid& userID, PendingEnrolment& e, int mostTries) {
  std::lock_guard lock(mu_);
  ++e.Tries;
  if (e.Tries < mostTries) return true;
  // Only this enrolment: a newer one that replaced it stays.
  if (auto it = enrolments_.find(userID); it != enrolments_.end() && it->second.get() == &e) enrolments_.erase(it);
  return false;
}

void PendingStore::ClearEnrolment(const platform::Uuid& userID) {
  std::lock_guard lock(mu_);
  enrolments_.erase(userID);
}

// Call with mu_ held. A full scan runs at most once in 60 seconds, so expired entries can linger;
// that is why Lookup and Enrolment test the expiry themselves.
void PendingStore::SweepLocked(platform::Timestamp now) {
  if (now - lastSweep_ < std::chrono::seconds(60)) return;
  lastSweep_ = now;
  std::erase_if(signins_, [&](const auto& kv) { return kv.second->Expires < now; });
  std::erase_if(enrolments_, [&](const auto& kv) { return kv.second->Expires < now; });
}

std::string newEmailCode() {
  std::string b;
  try {
    b = RandomBytes(4);
  } catch (...) {
    platform::RethrowWrapped("generate code");
  }
  // Reads the four bytes as one big-endian number and keeps its last six digits: 00 0F 42 47 is
  // 1000007, which gives "000007". The casts to unsigned char stop bytes from 0x80 up being
  // sign-extended where char is signed.
  uint32_t v = (uint32_t{static_cast<unsigned char>(b[0])} << 24) | (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
               (uint32_t{static_cast<unsigned char>(b[2])} << 8) | uint32_t{static_cast<unsigned char>(b[3])};
  return fmt::format("{:06d}", v % 1000000);
}

// Lowercases, trims white space at the ends, then drops inner spaces and hyphens: " AB-12 cd"
// becomes "ab12cd". A tab or line break inside the code stays.
std::string normaliseCode(std::string_view code) {
  std::string lower;
  lower.reserve(code.size());
  for (char c : code) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto first = lower.find_first_not_of(" \t\n\r\v\f");
  auto last = lower.find_last_not_of(" \t\n\r\v\f");
  // A blank code has no first character, and substr would throw on npos.
  std::string trimmed = first == std::string::npos ? std::string() : lower.substr(first, last - first + 1);
  std::string out;
  for (char c : trimmed) {
    if (c != ' ' && c != '-') out.push_back(c);
  }
  return out;
}

std::string hashCode(std::string_view code) {
  // Normalising first lets "123 456" and "123-456" hash alike, so a typed code matches however it
  // was grouped.
  std::string n = normaliseCode(code);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(n.data()), n.size(), digest);
  return platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The lifetime is cut to whole minutes: 150 seconds reads as 2.
std::string emailCodeBody(std::string_view code, std::chrono::nanoseconds lifetime) {
  return fmt::format(
      "Your Zorvane sign-in code is {}.\n\nIt works once and expires in {} minutes. If you did not ask for it, "
      "someone has your password: change it as soon as you can.\n",
      code, std::chrono::duration_cast<std::chrono::minutes>(lifetime).count());
}

}  // namespace zorv::auth
