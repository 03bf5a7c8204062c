#pragma once
// Outbound plain-text mail through one SMTP server. Callers see only Sender;
// Mailer is the server's implementation from the SMTP_* settings. Each Send is
// one SMTP exchange made while the caller waits: no retry, no queue.
//
// The exchange: EHLO (HELO when refused), STARTTLS whenever the server offers
// it (the certificate is verified against the host name), AUTH PLAIN only over
// TLS or to localhost / 127.0.0.1 / ::1, MAIL FROM (with BODY=8BITMIME and
// SMTPUTF8 when offered), RCPT TO, DATA, QUIT. The envelope carries the bare
// addresses: a display name ("Zorvane <noreply@example.com>") stays in the
// From and To header lines. An address with letters outside ASCII is sent
// only to a server that offers SMTPUTF8; to any other the exchange ends
// before MAIL FROM (ErrMailAddressNotASCII). Every step has a time limit.
// Failures are platform::Error "send mail: ...".
//
// The server's certificate is checked against the system's roots, which
// OpenSSL reads from the files SSL_CERT_FILE and SSL_CERT_DIR name when they
// are set: the way to trust a mail server with a private certificate.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::platform {

inline const ErrorCode ErrNoMailServer{"no mail server configured", "MailError"};
inline const ErrorCode ErrMailLineBreak{"smtp: A line must not contain CR or LF", "MailError"};
inline const ErrorCode ErrMailNoAuth{"smtp: server doesn't support AUTH", "MailError"};
inline const ErrorCode ErrUnencryptedConnection{"unencrypted connection", "MailError"};
inline const ErrorCode ErrMailTimeout{"i/o timeout", "TimeoutError"};
// An address of the envelope is not ASCII and the server offers no SMTPUTF8:
// nothing is sent. The message says whose address it is.
inline const ErrorCode ErrMailAddressNotASCII{
    "smtp: an address has letters outside ASCII, which the mail server does not accept", "MailError"};

// A reply of the SMTP server that ended the exchange ("535 5.7.8 bad credentials"),
// carried as the payload of the Error.
struct SMTPReply {
  int code = 0;
  std::string text;  // lines joined by "\n"
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Mail can be sent at all.
  [[nodiscard]] virtual bool Enabled() const = 0;
  // Sends one plain-text message; throws platform::Error on failure.
  virtual void Send(std::string_view to, std::string_view subject, std::string_view body) const = 0;
  // The address that mail for `to` is delivered to: `to` itself, unless the
  // sender delivers it elsewhere. Sending to the answer sends it there.
  [[nodiscard]] virtual std::string DeliveredTo(std::string_view to) const { return std::string(to); }
  // The longest one Send may take: the time a caller that waits for a send
  // to end may have to wait.
  [[nodiscard]] virtual std::chrono::seconds TimeLimit() const;
};

// Time limits and trust of the SMTP exchange.
struct SMTPOptions {
  std::chrono::milliseconds connectTimeout{10'000};  // name look-up and TCP connect
  std::chrono::milliseconds tlsTimeout{10'000};      // the TLS handshake after STARTTLS
  std::chrono::milliseconds commandTimeout{30'000};  // each command and its reply
  std::chrono::milliseconds totalTimeout{120'000};   // the whole exchange
  // PEM certificates trusted for the server's certificate; empty: the system's roots.
  std::string rootCertificatesPEM;
};

class Mailer final : public Sender {
 public:
  Mailer(std::string host, std::string port, std::string username, std::string password, std::string from,
         SMTPOptions options = {});

  // True when a host is configured.
  [[nodiscard]] bool Enabled() const override { return !host_.empty(); }
  // Throws Error(ErrNoMailServer) without a host; else SendMail with the settings.
  void Send(std::string_view to, std::string_view subject, std::string_view body) const override;
  // The options' time limit of the whole exchange.
  [[nodiscard]] std::chrono::seconds TimeLimit() const override;

 private:
  std::string host_, port_, username_, password_, from_;
  SMTPOptions options_;
};

Mailer NewMailer(std::string host, std::string port, std::string username, std::string password, std::string from);

// One SMTP exchange delivering the composed message to `to`. With a user name,
// AUTH PLAIN (empty authorisation identity) is used. Throws platform::Error
// "send mail: ..." carrying the cause (ErrMailLineBreak, ErrMailNoAuth,
// ErrUnencryptedConnection, ErrMailTimeout, an SMTPReply payload, ...).
void SendMail(std::string_view host, std::string_view port, std::string_view username, std::string_view password,
              std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
              const SMTPOptions& options = {});

// The message: From, To, Subject, Date, Message-ID, MIME-Version and
// Content-Type header lines, an empty line and the body, joined by CR LF.
// Line breaks in the subject are replaced by a space so that it cannot add
// header lines. Text that is ASCII, in lines of at most 998 octets, is written
// as it is. Otherwise:
// - a subject, and a display name in From or To, become RFC 2047 encoded
//   words on folded lines; so does one that holds "=?", so that a reader
//   shows it as written rather than decoding what looks like an encoded word;
// - the body is declared with a Content-Transfer-Encoding header line after
//   Content-Type: "8bit" and the body as it is where `eightBitMIME` (the
//   server offers 8BITMIME) and no line passes 998 octets, else
//   "quoted-printable".
std::string composeMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
                           bool eightBitMIME = false);

// "<32 lower-case hex digits@domain>", the domain taken from the address in `from`
// ("localhost" when it has none).
std::string messageID(std::string_view from);

}  // namespace zorv::platform
