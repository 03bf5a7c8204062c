#include "internal/platform/mail/mail.hpp"

#include "internal/platform/core/outbound_busy.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/mail/address.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr int kMaxReplyLines = 1000;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Only these host names may receive credentials over a plain connection.
bool IsLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string ReplaceLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBreak = false;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
    } else {
      out.push_back(c);
      inBreak = false;
    }
  }
  return out;
}

// The longest a line of a message may be, its CR LF not counted.
constexpr std::size_t kMaxLine = 998;

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The longest line of `text`, in octets; CR LF, a lone LF and a lone CR all
// end a line, as they do when the message is sent.
std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0, current = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      current = 0;
    } else {
      longest = std::max(longest, ++current);
    }
  }
  return longest;
}

// The address that goes into MAIL FROM and RCPT TO: the bare address of a
// text such as "Zorvane <noreply@example.com>"; a text that is no address
// goes out as it is, for the server to judge.
std::string EnvelopeAddress(std::string_view text) {
  auto parsed = ParseMailAddress(text);
  return parsed ? parsed->Address : std::string(text);
}

// "=XX": a byte as quoted-printable and the "Q" encoding write it.
void AppendEscaped(std::string& out, unsigned char u) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('=');
  out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 0x0F]);
}

// UTF-8 text as RFC 2047 "Q" encoded words, for a header line that is at
// `column` when they begin. Lines stay within 76 characters: the first word
// fills the rest of that line, each further word begins a folded line. The
// bytes of one character never part across two words. Letters, digits and
// "!*+-/" stand for themselves, a space is "_", every other byte "=XX": a set
// that is safe in a subject and in a display name alike.
std::string EncodedWords(std::string_view text, std::size_t column) {
  constexpr std::string_view kOpen = "=?UTF-8?Q?", kClose = "?=";
  constexpr std::size_t kLine = 76, kFrame = kOpen.size() + kClose.size();
  std::string out, word, piece;
  std::size_t room = column + kFrame < kLine ? kLine - column - kFrame : 0;
  for (std::size_t i = 0; i < text.size();) {
    // One character: a byte and the continuation bytes after it.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end - i < 4) ++end;
    piece.clear();
    for (; i < end; ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
          std::string_view("!*+-/").find(static_cast<char>(u)) != std::string_view::npos) {
        piece.push_back(static_cast<char>(u));
      } else if (u == ' ') {
        piece.push_back('_');
      } else {
        AppendEscaped(piece, u);
      }
    }
    if (!word.empty() && word.size() + piece.size() > room) {
      out.append(kOpen).append(word).append(kClose).append("\r\n ");
      word.clear();
      room = kLine - 1 - kFrame;
    }
    word += piece;
  }
  if (!word.empty()) out.append(kOpen).append(word).append(kClose);
  return out;
}

// Header text that a reader would take as it is: ASCII, and without "=?",
// which a reader takes as the start of an encoded word and decodes, so that
// a name such as "=?UTF-8?B?SGFja2Vk?=" would read as another text.
bool ReadsAsWritten(std::string_view text) { return IsASCII(text) && text.find("=?") == std::string_view::npos; }

// The value of the From or To header line that begins at `column`: the text
// as it is when it reads as written; else a display name as encoded words
// before the address in angle brackets. An address that is not ASCII itself
// stays as it is: no encoding may stand for one.
std::string AddressHeaderValue(std::string_view text, std::size_t column) {
  if (ReadsAsWritten(text)) return std::string(text);
  auto parsed = ParseMailAddress(text);
  if (!parsed || parsed->Name.empty() || ReadsAsWritten(parsed->Name)) return std::string(text);
  return EncodedWords(parsed->Name, column) + " <" + parsed->Address + ">";
}

// The body as quoted-printable (RFC 2045): every line end becomes CR LF; a
// byte outside printable ASCII, "=", and white space before a line end are
// written "=XX"; a "=" at the end of a line joins it to the next, so that no
// line passes 76 characters.
std::string QuotedPrintable(std::string_view body) {
  constexpr std::size_t kLine = 76;
  std::string out;
  out.reserve(body.size() + body.size() / 4 + 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' || c == '\n') {
      out.append("\r\n");
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      column = 0;
      continue;
    }
    const bool lineEnds = i + 1 == body.size() || body[i + 1] == '\r' || body[i + 1] == '\n';
    const auto u = static_cast<unsigned char>(c);
    const bool literal = (u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
    const std::size_t width = literal ? 1 : 3;
    if (column + width > kLine - 1) {
      out.append("=\r\n");
      column = 0;
    }
    if (literal) {
      out.push_back(c);
    } else {
      AppendEscaped(out, u);
    }
    column += width;
  }
  return out;
}

std::string MailDomain(std::string_view from) {
  std::string_view addr = from;
  if (std::size_t lt = addr.rfind('<'); lt != std::string_view::npos) addr.remove_prefix(lt + 1);
  constexpr std::string_view kCut = "<> ";
  while (!addr.empty() && kCut.find(addr.front()) != std::string_view::npos) addr.remove_prefix(1);
  while (!addr.empty() && kCut.find(addr.back()) != std::string_view::npos) addr.remove_suffix(1);
  std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at + 1 == addr.size()) return "localhost";
  return std::string(addr.substr(at + 1));
}

// The body of DATA: every line end sent as CR LF (a lone LF and a lone CR
// alike, so that no server can read a line end where this one saw none: a
// lone CR before a dot is a known way to smuggle a second message), leading
// dots doubled, the last line ended, and the terminating ".".
std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c == '\r' || c == '\n') {
      out.append("\r\n");
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  if (!lineStart || msg.empty()) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

Error ReplyError(int code, std::string text) {
  std::string msg = std::to_string(code);
  while (msg.size() < 3) msg.insert(msg.begin(), '0');
  msg += ' ';
  msg += text;
  return Error::Plain(std::move(msg), "SMTPError").WithPayload(SMTPReply{code, std::move(text)});
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  [[nodiscard]] std::string Text() const {
    std::string t;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) t += '\n';
      t += lines[i];
    }
    return t;
  }
};

// One SMTP connection. Every network step runs the io_context for at most its
// time limit; a step that does not finish in time closes the socket.
class Conn {
 public:
  Conn(const SMTPOptions& options) : options_(options), deadline_(Clock::now() + options.totalTimeout) {}

  void Connect(std::string_view host, std::string_view port) {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    const std::string where = std::string(host) + ":" + std::string(port);
    Run(
        options_.connectTimeout, "dial " + where,
        [&](auto done) {
          resolver.async_resolve(std::string(host), std::string(port),
                                 [&, done](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   done(ec);
                                 });
        },
        [&] { resolver.cancel(); });
    Run(options_.connectTimeout, "dial " + where,
        [&](auto done) { asio::async_connect(socket_, endpoints, [done](auto ec, const auto&) { done(ec); }); });
  }

  void StartTLS(std::string_view host) {
    tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    tlsContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tlsContext_->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (options_.rootCertificatesPEM.empty()) {
      tlsContext_->set_default_verify_paths(ec);
    } else {
      tlsContext_->add_certificate_authority(asio::buffer(options_.rootCertificatesPEM), ec);
    }
    if (ec) throw Error::Plain("tls: trusted certificates: " + ec.message(), "TLSError");

    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tlsContext_);
    SSL* h = tls_->native_handle();
    const std::string name(host);
    boost::system::error_code addrErr;
    asio::ip::make_address(name, addrErr);
    if (!addrErr) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str());
    } else {
      SSL_set_tlsext_host_name(h, name.c_str());
      SSL_set1_host(h, name.c_str());
    }
    try {
      Run(options_.tlsTimeout, "tls handshake",
          [&](auto done) { tls_->async_handshake(ssl::stream_base::client, [done](auto e) { done(e); }); });
    } catch (const Error& e) {
      long verify = SSL_get_verify_result(h);
      if (verify != X509_V_OK) {
        throw Error::Plain(std::string("tls: certificate not trusted: ") + X509_verify_cert_error_string(verify),
                           "TLSError");
      }
      throw;
    }
    buffer_.clear();  // nothing read before the upgrade counts afterwards
  }

  [[nodiscard]] bool Secure() const { return tls_ != nullptr; }

  void Write(std::string_view data, std::string_view what) {
    Run(options_.commandTimeout, std::string(what), [&](auto done) {
      auto handler = [done](auto ec, std::size_t) { done(ec); };
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(data), handler);
      } else {
        asio::async_write(socket_, asio::buffer(data), handler);
      }
    });
  }

  // Reads one reply, all of its lines ("250-..." continues, "250 ..." ends).
  Reply ReadReply() {
    Reply reply;
    for (int n = 0;; ++n) {
      if (n >= kMaxReplyLines) throw Error::Plain("smtp: reply too long", "SMTPError");
      std::string line = ReadLine();
      if (line.size() < 3 || !IsDigits(line.substr(0, 3)) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        throw Error::Plain("smtp: short response: " + line, "SMTPError");
      }
      int code = std::stoi(line.substr(0, 3));
      if (n > 0 && code != reply.code) throw Error::Plain("smtp: inconsistent reply: " + line, "SMTPError");
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  // Sends a command line and reads its reply; a reply that does not start with
  // the digits of `expect` (250 exactly, 25 for 25x, 2 for 2xx) ends the exchange.
  Reply Command(std::string_view line, int expect, std::string_view what) {
    std::string out(line);
    out += "\r\n";
    Write(out, what);
    Reply r = ReadReply();
    Check(r, expect);
    return r;
  }

  static void Check(const Reply& r, int expect) {
    bool ok = expect < 10 ? r.code / 100 == expect : expect < 100 ? r.code / 10 == expect : r.code == expect;
    if (!ok) throw ReplyError(r.code, r.Text());
  }

  void Close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  static bool IsDigits(std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  std::string ReadLine() {
    std::size_t n = 0;
    Run(options_.commandTimeout, "read reply", [&](auto done) {
      auto handler = [&n, done](auto ec, std::size_t got) {
        n = got;
        done(ec);
      };
      auto buf = asio::dynamic_buffer(buffer_, kMaxReplyLine);
      if (tls_) {
        asio::async_read_until(*tls_, buf, '\n', handler);
      } else {
        asio::async_read_until(socket_, buf, '\n', handler);
      }
    });
    std::string line = buffer_.substr(0, n);
    buffer_.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Starts an operation through `start(done)` and runs it to completion
  // within `limit` (and the whole exchange's deadline); when time runs out,
  // `cancel` (by default: closing the socket) ends the operation.
  template <class Start>
  void Run(std::chrono::milliseconds limit, const std::string& what, Start&& start) {
    Run(limit, what, std::forward<Start>(start), [this] { Close(); });
  }
  template <class Start, class Cancel>
  void Run(std::chrono::milliseconds limit, const std::string& what, Start&& start, Cancel&& cancel) {
    auto left = deadline_ - Clock::now();
    auto budget = std::min<Clock::duration>(limit, left);
    if (budget <= Clock::duration::zero()) throw Error(ErrMailTimeout).Wrap(what);
    OutsideSteps::Begin(budget);
    bool finished = false;
    boost::system::error_code result;
    start([&finished, &result](const boost::system::error_code& ec) {
      finished = true;
      result = ec;
    });
    ioc_.restart();
    ioc_.run_for(budget);
    if (!finished) {
      cancel();
      Close();
      ioc_.restart();
      ioc_.run();  // lets the cancelled operation finish
      throw Error(ErrMailTimeout).Wrap(what);
    }
    if (result) {
      std::string msg = result == asio::error::eof ? "connection closed by server" : result.message();
      throw Error::Plain(what + ": " + msg, "NetError");
    }
  }

  const SMTPOptions& options_;
  Clock::time_point deadline_;
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
  std::unique_ptr<ssl::context> tlsContext_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string buffer_;
};

// The extensions of an EHLO reply: keyword (upper case) -> parameters.
std::map<std::string, std::string> Extensions(const Reply& r) {
  std::map<std::string, std::string> ext;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    const std::string& l = r.lines[i];
    std::size_t sp = l.find(' ');
    std::string key = l.substr(0, sp);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    ext[key] = sp == std::string::npos ? std::string() : l.substr(sp + 1);
  }
  return ext;
}

// EHLO, or HELO when the server refuses EHLO. Returns the extensions (none after HELO).
std::map<std::string, std::string> Hello(Conn& c) {
  try {
    return Extensions(c.Command("EHLO localhost", 250, "ehlo"));
  } catch (const Error& e) {
    if (!e.Payload<SMTPReply>()) throw;
  }
  c.Command("HELO localhost", 250, "helo");
  return {};
}

void Exchange(std::string_view host, std::string_view port, std::string_view username, std::string_view password,
              std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
              const SMTPOptions& options) {
  Conn c(options);
  c.Connect(host, port);
  Conn::Check(c.ReadReply(), 220);

  auto ext = Hello(c);
  if (ext.contains("STARTTLS")) {
    c.Command("STARTTLS", 220, "starttls");
    c.StartTLS(host);
    ext = Hello(c);
  }

  if (!username.empty()) {
    if (!ext.contains("AUTH")) throw Error(ErrMailNoAuth);
    // Checked before anything secret is written.
    if (!c.Secure() && !IsLocalhost(host)) throw Error(ErrUnencryptedConnection);
    std::string creds;
    creds.push_back('\0');
    creds.append(username);
    creds.push_back('\0');
    creds.append(password);
    std::string line = "AUTH PLAIN " + Base64StdEncode(creds) + "\r\n";
    OPENSSL_cleanse(creds.data(), creds.size());
    c.Write(line, "auth");
    OPENSSL_cleanse(line.data(), line.size());
    Reply r = c.ReadReply();
    if (r.code == 334) {
      // PLAIN sends everything at once; a challenge is answered by cancelling.
      c.Write("*\r\n", "auth");
      (void)c.ReadReply();
      throw Error::Plain("unexpected server challenge", "MailError");
    }
    Conn::Check(r, 235);
  }

  const bool eightBit = ext.contains("8BITMIME");
  const std::string sender = EnvelopeAddress(from), recipient = EnvelopeAddress(to);
  // Addresses go out unchanged; a server takes UTF-8 addresses only when it
  // offers SMTPUTF8 and is told. Without it, such an address is not sent at all.
  const bool utf8 = ext.contains("SMTPUTF8");
  if (!utf8) {
    const char* whose = !IsASCII(recipient) ? "recipient's" : !IsASCII(sender) ? "sender's" : nullptr;
    if (whose) {
      try {
        c.Command("QUIT", 221, "quit");
      } catch (const Error&) {
      }
      throw Error(ErrMailAddressNotASCII,
                  std::string("smtp: the ") + whose +
                      " address has letters outside ASCII, which the mail server does not accept (it does not "
                      "offer SMTPUTF8); the mail was not sent");
    }
  }
  std::string mail = "MAIL FROM:<" + sender + ">";
  if (eightBit) mail += " BODY=8BITMIME";
  if (utf8) mail += " SMTPUTF8";
  c.Command(mail, 250, "mail");
  c.Command("RCPT TO:<" + recipient + ">", 25, "rcpt");
  c.Command("DATA", 354, "data");
  c.Write(DotStuff(composeMessage(from, to, subject, body, eightBit)), "data");
  Conn::Check(c.ReadReply(), 250);
  c.Command("QUIT", 221, "quit");
  c.Close();
}

}  // namespace

std::string messageID(std::string_view from) {
  const std::string domain = MailDomain(from);
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return "<" + std::to_string(nanos) + "@" + domain + ">";
  }
  return "<" + HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())) + "@" + domain + ">";
}

std::string composeMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
                           bool eightBitMIME) {
  constexpr std::string_view kFrom = "From: ", kTo = "To: ", kSubject = "Subject: ";
  std::string flatSubject = ReplaceLineBreaks(subject);
  if (!ReadsAsWritten(flatSubject) || kSubject.size() + flatSubject.size() > kMaxLine) {
    flatSubject = EncodedWords(flatSubject, kSubject.size());
  }
  const bool lineFits = LongestLine(body) <= kMaxLine;
  const bool plain = lineFits && IsASCII(body);
  const bool eightBit = !plain && lineFits && eightBitMIME;

  std::string msg;
  msg.reserve(body.size() + (plain || eightBit ? 0 : body.size() / 2) + 256);
  msg.append(kFrom).append(AddressHeaderValue(from, kFrom.size())).append("\r\n");
  msg.append(kTo).append(AddressHeaderValue(to, kTo.size())).append("\r\n");
  msg.append(kSubject).append(flatSubject).append("\r\n");
  msg.append("Date: ").append(FormatRFC5322(std::chrono::system_clock::now())).append("\r\n");
  msg.append("Message-ID: ").append(messageID(from)).append("\r\n");
  msg.append("MIME-Version: 1.0\r\n");
  msg.append("Content-Type: text/plain; charset=UTF-8\r\n");
  if (!plain) {
    msg.append("Content-Transfer-Encoding: ").append(eightBit ? "8bit" : "quoted-printable").append("\r\n");
  }
  msg.append("\r\n");
  if (plain || eightBit) {
    msg.append(body);
  } else {
    msg.append(QuotedPrintable(body));
  }
  return msg;
}

void SendMail(std::string_view host, std::string_view port, std::string_view username, std::string_view password,
              std::string_view from, std::string_view to, std::string_view subject, std::string_view body,
              const SMTPOptions& options) {
  try {
    if (HasLineBreak(from) || HasLineBreak(to)) throw Error(ErrMailLineBreak);
    Exchange(host, port, username, password, from, to, subject, body, options);
  } catch (...) {
    RethrowWrapped("send mail");
  }
}

Mailer::Mailer(std::string host, std::string port, std::string username, std::string password, std::string from,
               SMTPOptions options)
    : host_(std::move(host)),
      port_(std::move(port)),
      username_(std::move(username)),
      password_(std::move(password)),
      from_(std::move(from)),
      options_(std::move(options)) {}

void Mailer::Send(std::string_view to, std::string_view subject, std::string_view body) const {
  if (host_.empty()) throw Error(ErrNoMailServer);
  SendMail(host_, port_, username_, password_, from_, to, subject, body, options_);
}

std::chrono::seconds Sender::TimeLimit() const {
  return std::chrono::ceil<std::chrono::seconds>(SMTPOptions{}.totalTimeout);
}

std::chrono::seconds Mailer::TimeLimit() const {
  return std::chrono::ceil<std::chrono::seconds>(options_.totalTimeout);
}

Mailer NewMailer(std::string host, std::string port, std::string username, std::string password, std::string from) {
  return Mailer(std::move(host), std::move(port), std::move(username), std::move(password), std::move(from));
}

}  // namespace zorv::platform
