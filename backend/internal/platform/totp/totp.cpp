/*
 * Creates secrets for time-based one-time codes, writes the otpauth URI for authenticator apps,
 * computes and checks codes, and looks up passwords in a built-in list of common ones. VerifyTOTP
 * turns a time into a step number and compares the typed code with the TOTPCode of that step and
 * its neighbours. Nothing about used codes is stored here: the caller must keep the step of an
 * accepted code and pass it as lastStep next time, or the same code passes again while its step is
 * in the window.
 */
#include "internal/platform/totp/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/values/encoding.hpp"
#include "internal/platform/crypto/envcodec.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/text/text.hpp"

namespace zorv::platform {
namespace {

// TOTPURI spells out the period and the digits as text, so a change here must be made there too,
// or apps would compute other codes.
constexpr int64_t kStepSeconds = 30;
constexpr int kDigits = 6;
// 20 bytes are 160 bits, which make exactly 32 Base32 characters without padding.
constexpr std::size_t kSecretBytes = 20;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The unsigned parameter keeps the shift in 0 to 15 for bytes from 0x80 up; a signed char could
// give a negative index. A space (0x20) becomes "%20".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// URL path-segment escaping: letters, digits and - _ . ~ $ & + : = @ stay.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}


// Builds the set at the first call; call_once makes other threads wait until it is complete. Later
// calls read it without a lock, which holds only as long as nothing changes the set.
const std::unordered_set<std::string>& CommonPasswords() {
  static std::once_flag once;
  static std::unordered_set<std::string>* set = nullptr;
  std::call_once(once, [] {
    auto* s = new std::unordered_set<std::string>();
    s->reserve(10000);
    std::string_view list(reinterpret_cast<const char*>(detail::kCommonPasswordList), detail::kCommonPasswordListSize);
    while (!list.empty()) {
      std::size_t end = list.find('\n');
      std::string_view line = list.substr(0, end);
      // A last line without a newline gives npos. The rest must then be removed whole, since npos
      // + 1 wraps to 0 and the loop would not end.
      list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
      line = TrimSpace(line);
      if (!line.empty()) s->insert(AsciiLower(line));
    }
    set = s;  // kept for the life of the process
  });
  return *set;
}

}  // namespace

std::string NewTOTPSecret() {
  std::array<uint8_t, kSecretBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw Error::Plain(detail::OpenSSLErrorText(), "RandError").Wrap("generate secret");
  }
  return Base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string uri = "otpauth://totp/";
  uri += PathEscape(issuer);
  uri += ':';
  uri += PathEscape(account);
  uri += "?algorithm=SHA1&digits=6&issuer=";
  uri += FormEscape(issuer);
  uri += "&period=30&secret=";
  uri += FormEscape(secret);
  return uri;
}

std::string TOTPCode(std::string_view secret, int64_t step, int digits) {
  std::string cleaned;
  cleaned.reserve(secret.size());
  for (char c : secret) {
    if (c == ' ') continue;
    cleaned.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::optional<std::string> key = Base32Decode(cleaned);
  if (!key) throw Error(ErrIllegalBase32).Wrap("decode secret");

  // HMAC takes the step as eight bytes, highest first, so step 1 is seven zero bytes and then 1.
  std::array<uint8_t, 8> counter{};
  auto u = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<uint8_t>(u & 0xFF);
    u >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  // An empty key is valid HMAC input; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const auto* keyData = key->empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(key->data());
  if (HMAC(EVP_sha1(), keyData, static_cast<int>(key->size()), counter.data(), counter.size(), mac.data(), &macLen) ==
          nullptr ||
      macLen != 20) {
    throw Error::Plain("hmac: " + detail::OpenSSLErrorText(), "HMACError");
  }
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most,
  // within the 20 of the MAC. Masking the top bit keeps the value below 2^31.
  unsigned offset = mac[macLen - 1] & 0x0F;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  uint64_t code = value % mod;
  std::string out(static_cast<std::size_t>(digits > 0 ? digits : 0), '0');
  // Digits are filled in from the right over a string of zeros, which keeps leading zeros: with
  // six digits the value 1234000042 leaves 42 and gives "000042".
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + code % 10);
    code /= 10;
  }
  return out;
}

int64_t TOTPStep(std::chrono::system_clock::time_point t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs / kStepSeconds;
}

// Drops spaces and hyphens inside the code too, so "123 456" and "123-456" both become "123456".
// Other characters stay and make the check fail.
std::string normaliseCode(std::string_view code) {
  std::string out;
  for (char c : TrimSpace(code)) {
    if (c != ' ' && c != '-') out.push_back(c);
  }
  return out;
}

TOTPCheck VerifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point t,
                     std::optional<int64_t> lastStep) {
  const std::string typed = normaliseCode(code);
  // The length must be settled here, because the comparison below reads six bytes of typed.
  if (typed.size() != static_cast<std::size_t>(kDigits)) return {};
  const int64_t now = TOTPStep(t);
  // One step either side allows for clock drift and slow typing. With lastStep equal to now, only
  // now + 1 is still tried.
  for (int64_t candidate : {now, now - 1, now + 1}) {
    if (lastStep && candidate <= *lastStep) continue;
    std::string expected;
    try {
      expected = TOTPCode(secret, candidate, kDigits);
    } catch (const Error&) {
      // An undecodable secret or a failed HMAC counts as a wrong code; the caller sees no
      // exception.
      return {};
    }
    // The time of CRYPTO_memcmp doesn't depend on where the codes differ, so it doesn't reveal how
    // many digits were right.
    if (CRYPTO_memcmp(expected.data(), typed.data(), expected.size()) == 0) return {candidate, true};
  }
  return {};
}

// The password is trimmed and lowered just as the list entries were; the two must stay alike or
// lookups would miss.
bool IsCommonPassword(std::string_view password) { return CommonPasswords().contains(AsciiLower(TrimSpace(password))); }

}  // namespace zorv::platform
