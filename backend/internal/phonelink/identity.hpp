#pragma once
// The phone link's TLS identity: a self-signed certificate with its private
// key, kept in "phone-link.pem" in the desktop settings directory. Phones pin
// the certificate's fingerprint, which travels in the pairing URI, so the
// identity is made once and reused; a new one (and with it a new
// fingerprint) is made only when the file is missing or unusable.

#include <string>
#include <string_view>

namespace zorv::phonelink {

inline constexpr std::string_view kIdentityFile = "phone-link.pem";

struct Identity {
  std::string CertificatePEM;  // the one certificate of the chain
  std::string KeyPEM;          // its EC private key (SEC 1)
  std::string Fingerprint;     // FingerprintOf the certificate's DER bytes
};

struct LoadedIdentity {
  Identity identity;
  // True when a file was there but could not be read or used, so a new
  // identity replaced it (phones paired with the old one cannot reach this one).
  bool replaced = false;
};

// The SHA-256 digest of a certificate's DER bytes, base64url without
// padding: 43 characters.
std::string FingerprintOf(std::string_view der);

// Reads the identity in `dir`, or makes, writes (0600, the directory 0700
// when missing) and returns a new one. Throws platform::Error when a new one
// cannot be made or written; nothing is left behind then.
LoadedIdentity LoadOrCreateIdentity(const std::string& dir);

// Reads an identity file's text: certificate blocks then the key, which must
// match the first certificate. Throws platform::Error "unreadable phone-link
// identity" or "phone-link identity has no certificate".
Identity ParseIdentity(std::string_view pem);

}  // namespace zorv::phonelink
