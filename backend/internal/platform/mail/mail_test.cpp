/*
 * Checks outbound mail by comparing exact commands, bytes and errors. Network tests run a scripted
 * SMTP server on its own thread, call SendMail or Mailer on the test thread, and then ask the
 * server what it recorded. That question joins the server thread, so the record is read without a
 * lock, and it must come after the client has made its connections. Tests of composeMessage and
 * messageID call them directly, with no socket. Date and Message-ID vary from run to run, so
 * SplitData replaces them with placeholders before whole messages are compared.
 */
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/core/outbound_busy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/testcert_testing.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The certificate is self-signed, so the same PEM serves as the server's chain and, in
// TrustingTestCertificate, as the root that vouches for it.
const platform::testing::TestCertificate& Certificate() { return platform::testing::SelfSignedCertificate(); }

// What a client did in one connection.
struct Session {
  // Lines are kept in order of arrival without their CR LF. The message itself goes to data, not
  // here.
  std::vector<std::string> commands;  // "<tls>" marks the completed upgrade
  // Dots doubled by the client are still doubled here. Stays empty when the connection ends before
  // the closing dot line.
  std::string data;                   // the bytes after 354, up to and including CR LF . CR LF
};

// With every flag false the server greets, accepts each step and offers 8BITMIME alone. Tests set
// flags with designated initialisers, which must follow the declaration order, so reordering
// fields can break them.
struct ServerBehaviour {
  // Offered only until the upgrade: the EHLO reply inside TLS leaves it out.
  bool startTLS = false;
  // Offered with or without TLS, so that it is the client that has to decide whether credentials
  // may be sent.
  bool auth = false;
  // The HELO that follows gets a one-line reply without extensions.
  bool refuseEHLO = false;
  bool rejectRecipient = false;
  bool silent = false;  // never greets
  bool smtpUTF8 = false;
};

// A small scripted SMTP server on a loopback address, one thread, serving a
// fixed number of connections one after the other.
class FakeSMTPServer {
 public:
  // Port 0 lets the system pick a free port, so servers do not collide. The acceptor already
  // listens when the constructor's body begins, so a client may connect before the thread reaches
  // accept. The thread starts last because it uses the TLS context set up just before.
  FakeSMTPServer(ServerBehaviour behaviour, int connections = 1, const char* address = "127.0.0.1")
      : behaviour_(behaviour), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    tls_.use_certificate_chain(asio::buffer(Certificate().certPEM));
    tls_.use_private_key(asio::buffer(Certificate().keyPEM), ssl::context::pem);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections && !stopping_; ++i) {
        tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) break;
        // A session is recorded for every accepted connection, even one that sends nothing. The
        // reference handed to Serve stays valid because the vector grows again only after Serve
        // has returned.
        sessions_.emplace_back();
        Serve(sock, sessions_.back());
      }
    });
  }

  // Needed when a test ends without calling Sessions(), for example after a failed assertion:
  // destroying a std::thread that is still joinable ends the program. After Sessions() there is
  // nothing left to do.
  ~FakeSMTPServer() {
    if (thread_.joinable()) {
      // Set before the connection below, so that the accept it wakes finds the flag and leaves
      // without recording a session.
      stopping_ = true;
      // Wakes a thread still waiting for a connection.
      asio::io_context io;
      tcp::socket poke(io);
      boost::system::error_code ec;
      // A failed connect is reported in ec and ignored, since a destructor must not throw.
      poke.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
    }
  }

  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // Waits for the server to finish its connections and returns what it saw.
  const std::vector<Session>& Sessions() {
    // Blocks until the number of connections given to the constructor has been served, so a test
    // that makes fewer would hang here. A second call finds the thread already joined and returns
    // the same record.
    if (thread_.joinable()) thread_.join();
    return sessions_;
  }

 private:
  // Plays the server's side of one connection and returns on QUIT, on a failed handshake or when a
  // read fails. Write errors are not checked, as a closed connection ends the loop at a later
  // read.
  void Serve(tcp::socket& sock, Session& s) {
    // Null until STARTTLS. The two lambdas below choose the encrypted or the plain stream by it on
    // each call, so the command loop is the same before and after the upgrade.
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
    std::string buf;
    boost::system::error_code ec;
    auto write = [&](const std::string& text) {
      if (tls) {
        asio::write(*tls, asio::buffer(text), ec);
      } else {
        asio::write(sock, asio::buffer(text), ec);
      }
    };
    // Returns the bytes up to and including the delimiter, or nullopt when the read fails.
    // read_until may take in more than that, so only the first n bytes leave buf and the rest
    // waits for the next call.
    auto readUntil = [&](std::string_view delim) -> std::optional<std::string> {
      std::size_t n = tls ? asio::read_until(*tls, asio::dynamic_buffer(buf), delim, ec)
                          : asio::read_until(sock, asio::dynamic_buffer(buf), delim, ec);
      if (ec) return std::nullopt;
      std::string got = buf.substr(0, n);
      buf.erase(0, n);
      return got;
    };

    if (behaviour_.silent) {
      (void)readUntil("\r\n");  // returns when the client gives up and closes
      return;
    }
    write("220 test.example ESMTP ready\r\n");
    while (auto raw = readUntil("\r\n")) {
      std::string line = raw->substr(0, raw->size() - 2);
      s.commands.push_back(line);
      // Without a space, find gives npos and substr returns the whole line, which is how "DATA"
      // and "QUIT" match. The comparison is case-sensitive.
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "EHLO") {
        if (behaviour_.refuseEHLO) {
          write("502 5.5.1 EHLO not implemented\r\n");
          continue;
        }
        std::string reply = "250-test.example greets localhost\r\n";
        if (behaviour_.startTLS && !tls) reply += "250-STARTTLS\r\n";
        if (behaviour_.auth) reply += "250-AUTH PLAIN LOGIN\r\n";
        if (behaviour_.smtpUTF8) reply += "250-SMTPUTF8\r\n";
        // A space after the code instead of a hyphen marks the last line of the reply, so new
        // extensions must be added above this one.
        reply += "250 8BITMIME\r\n";
        write(reply);
      } else if (verb == "HELO") {
        write("250 test.example\r\n");
      } else if (verb == "STARTTLS") {
        // Has to go out before tls is set, because from then on write() uses the TLS stream, whose
        // handshake has not happened yet.
        write("220 2.0.0 ready to start TLS\r\n");
        tls = std::make_unique<ssl::stream<tcp::socket&>>(sock, tls_);
        tls->handshake(ssl::stream_base::server, ec);
        // A client that rejects the certificate ends here, so its commands stop at "STARTTLS" with
        // no "<tls>" after it.
        if (ec) return;
        s.commands.push_back("<tls>");
        // Drops bytes that arrived in the clear, so they cannot be read as commands given inside
        // TLS.
        buf.clear();
      } else if (verb == "AUTH") {
        // Accepts whatever is sent. Tests check the credentials through the recorded line.
        write("235 2.7.0 authenticated\r\n");
      } else if (verb == "MAIL") {
        write("250 2.1.0 ok\r\n");
      } else if (verb == "RCPT") {
        write(behaviour_.rejectRecipient ? "550 5.1.1 mailbox unavailable\r\n" : "250 2.1.5 ok\r\n");
      } else if (verb == "DATA") {
        write("354 end data with <CR><LF>.<CR><LF>\r\n");
        // A body line holding one dot arrives as two, and CR LF . . CR LF does not match this
        // delimiter, so the read ends only at the real closing line.
        auto data = readUntil("\r\n.\r\n");
        if (!data) return;
        s.data = *data;
        write("250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        write("221 2.0.0 bye\r\n");
        return;
      } else {
        write("500 5.5.2 unknown command\r\n");
      }
    }
  }

  ServerBehaviour behaviour_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  ssl::context tls_{ssl::context::tls_server};
  // Written by the server thread and read by the test after the join.
  std::vector<Session> sessions_;
  // Atomic because the destructor sets it while the server thread may be reading it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

SMTPOptions TrustingTestCertificate() {
  SMTPOptions o;
  o.rootCertificatesPEM = Certificate().certPEM;
  return o;
}

// Runs `f` and returns the Error it throws (fails the test when none).
template <class F>
Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, whereas FAIL() returns without a value and
  // would not compile here. The caller then gets a placeholder error to run its own checks on.
  ADD_FAILURE() << "expected an error";
  return Error::Plain("none");
}

// Splits the received DATA into (Date value, Message-ID value, the bytes with
// both values replaced by placeholders).
struct DataParts {
  std::string date, id, rest;
};
// Expects Message-ID directly after Date, and so checks that order too. On a mismatch the test
// fails and all three parts are empty.
DataParts SplitData(const std::string& data) {
  static const std::regex re("\r\nDate: ([^\r]*)\r\nMessage-ID: ([^\r]*)\r\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(data, m, re)) << data;
  if (m.empty()) return {};
  return {m[1], m[2], m.prefix().str() + "\r\nDate: {date}\r\nMessage-ID: {id}\r\n" + m.suffix().str()};
}

TEST(SendMail, PlainExchangeSendsExactDataBytes) {
  FakeSMTPServer server({}, 2);
  // Lone LF and lone CR both go out as CR LF: "\r.\r" must not reach a
  // server as a bare dot line that some would take for the end of the data.
  const std::string body = "Hello\n.hidden line\r\n..two\n\nsmuggled\r.\rlast";
  SendMail("127.0.0.1", server.Port(), "", "", "noreply@example.com", "jane@example.com", "Your code", body);
  SendMail("127.0.0.1", server.Port(), "", "", "noreply@example.com", "jane@example.com", "Your code", body);
  const auto& sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 2u);

  EXPECT_THAT(sessions[0].commands, ElementsAre("EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME",
                                                "RCPT TO:<jane@example.com>", "DATA", "QUIT"));
  const DataParts first = SplitData(sessions[0].data);
  // Each line that begins with a dot gains one: ".hidden line" arrives as "..hidden line", "..two"
  // as "...two" and the lone dot as "..". The body has no final line break, so one is added before
  // the closing dot.
  EXPECT_EQ(first.rest,
            "From: noreply@example.com\r\n"
            "To: jane@example.com\r\n"
            "Subject: Your code\r\n"
            "Date: {date}\r\n"
            "Message-ID: {id}\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Hello\r\n"
            "..hidden line\r\n"
            "...two\r\n"
            "\r\n"
            "smuggled\r\n"
            "..\r\n"
            "last\r\n"
            ".\r\n");
  EXPECT_THAT(first.date, MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [-+][0-9]{4}"));
  EXPECT_THAT(first.id, MatchesRegex("<[0-9a-f]{32}@example\\.com>"));
  // Two sends of the same message must differ in their identifier. Dates are not compared, as both
  // sends can fall in the same second.
  EXPECT_NE(SplitData(sessions[1].data).id, first.id);
}

TEST(SendMail, UpgradesWithStartTLSAndAuthenticatesOverIt) {
  FakeSMTPServer server({.startTLS = true, .auth = true});
  SendMail("127.0.0.1", server.Port(), "joe", "s3cret", "noreply@example.com", "jane@example.com", "Hi", "Body\n",
           TrustingTestCertificate());
  const auto& sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The length is given because the text begins with a NUL, at which a plain C string would end.
  // It counts 1 + 3 + 1 + 6 = 11 octets: NUL, "joe", NUL, "s3cret".
  const std::string plain = Base64StdEncode(std::string("\0joe\0s3cret", 11));
  // EHLO is sent again after the upgrade, since what the server offered in the clear no longer
  // counts, and AUTH comes only after that.
  EXPECT_THAT(sessions[0].commands, ElementsAre("EHLO localhost", "STARTTLS", "<tls>", "EHLO localhost",
                                                "AUTH PLAIN " + plain, "MAIL FROM:<noreply@example.com> BODY=8BITMIME",
                                                "RCPT TO:<jane@example.com>", "DATA", "QUIT"));
  // This body already ends in a line break, so no empty line appears before the closing dot.
  EXPECT_THAT(sessions[0].data, ::testing::EndsWith("\r\n\r\nBody\r\n.\r\n"));
}

TEST(SendMail, RefusesServerCertificatesItCannotVerify) {
  {
    // Not signed by a trusted root: the system's roots do not know the test certificate.
    FakeSMTPServer server({.startTLS = true});
    Error e =
        ErrorOf([&] { SendMail("127.0.0.1", server.Port(), "", "", "a@example.com", "b@example.com", "s", "b"); });
    EXPECT_THAT(e.Message(), ::testing::StartsWith("send mail: tls: certificate not trusted: "));
    // Nothing follows STARTTLS: a failed check ends the exchange and does not fall back to sending
    // in the clear.
    EXPECT_THAT(server.Sessions()[0].commands, ElementsAre("EHLO localhost", "STARTTLS"));
  }
  {
    // Trusted, but issued for another address.
    FakeSMTPServer server({.startTLS = true}, 1, "127.0.0.2");
    // The certificate is passed as a trusted root, so the host name check alone is left to fail.
    Error e = ErrorOf([&] {
      SendMail("127.0.0.2", server.Port(), "", "", "a@example.com", "b@example.com", "s", "b",
               TrustingTestCertificate());
    });
    EXPECT_THAT(e.Message(), HasSubstr("mismatch"));
    EXPECT_THAT(server.Sessions()[0].commands, ElementsAre("EHLO localhost", "STARTTLS"));
  }
}

TEST(SendMail, SendsCredentialsOnlyWhereAllowed) {
  {
    // In the clear to an address that is not one of the local host names: refused before AUTH.
    FakeSMTPServer server({.auth = true}, 1, "127.0.0.2");
    Error e = ErrorOf(
        [&] { SendMail("127.0.0.2", server.Port(), "joe", "s3cret", "a@example.com", "b@example.com", "s", "b"); });
    EXPECT_EQ(e.Message(), "send mail: unencrypted connection");
    EXPECT_TRUE(e.Is(ErrUnencryptedConnection));
    EXPECT_THAT(server.Sessions()[0].commands, ElementsAre("EHLO localhost"));
  }
  {
    // In the clear to 127.0.0.1: allowed.
    FakeSMTPServer server({.auth = true});
    SendMail("127.0.0.1", server.Port(), "joe", "s3cret", "a@example.com", "b@example.com", "s", "b");
    EXPECT_THAT(server.Sessions()[0].commands, ::testing::Contains(::testing::StartsWith("AUTH PLAIN ")));
  }
  {
    // No user name: no AUTH even when offered.
    FakeSMTPServer server({.auth = true});
    SendMail("127.0.0.1", server.Port(), "", "", "a@example.com", "b@example.com", "s", "b");
    EXPECT_THAT(server.Sessions()[0].commands, ::testing::Not(::testing::Contains(::testing::StartsWith("AUTH"))));
  }
  {
    // A user name but a server without AUTH.
    FakeSMTPServer server({});
    Error e =
        ErrorOf([&] { SendMail("127.0.0.1", server.Port(), "joe", "pw", "a@example.com", "b@example.com", "s", "b"); });
    EXPECT_EQ(e.Message(), "send mail: smtp: server doesn't support AUTH");
  }
}

TEST(SendMail, FallsBackToHELO) {
  FakeSMTPServer server({.refuseEHLO = true});
  SendMail("127.0.0.1", server.Port(), "", "", "a@example.com", "b@example.com", "s", "b");
  // The HELO reply names no extensions, so MAIL FROM goes without BODY=8BITMIME.
  EXPECT_THAT(server.Sessions()[0].commands,
              ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>",
                          "DATA", "QUIT"));
}

TEST(SendMail, DeclaresUTF8AddressesWhereTheServerTakesThem) {
  FakeSMTPServer server({.smtpUTF8 = true});
  SendMail("127.0.0.1", server.Port(), "", "", "noreply@example.com", "j\xC3\xBCrgen@example.de", "s", "b");
  EXPECT_THAT(server.Sessions()[0].commands,
              ElementsAre("EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME SMTPUTF8",
                          "RCPT TO:<j\xC3\xBCrgen@example.de>", "DATA", "QUIT"));

  // Elsewhere the exchange ends before the envelope begins.
  FakeSMTPServer plain({});
  Error e = ErrorOf([&] {
    SendMail("127.0.0.1", plain.Port(), "", "", "noreply@example.com", "j\xC3\xBCrgen@example.de", "s", "b");
  });
  EXPECT_TRUE(e.Is(ErrMailAddressNotASCII)) << e.Message();
  // The connection is still in order at this point, so the client takes its leave with QUIT, and
  // no MAIL FROM is seen.
  EXPECT_THAT(plain.Sessions()[0].commands, ElementsAre("EHLO localhost", "QUIT"));
}

TEST(SendMail, ReportsRefusalsAndTimeouts) {
  {
    FakeSMTPServer server({.rejectRecipient = true});
    Error e = ErrorOf([&] { SendMail("127.0.0.1", server.Port(), "", "", "a@example.com", "b@x", "s", "b"); });
    EXPECT_EQ(e.Message(), "send mail: 550 5.1.1 mailbox unavailable");
    ASSERT_NE(e.Payload<SMTPReply>(), nullptr);
    EXPECT_EQ(e.Payload<SMTPReply>()->code, 550);
  }
  {
    FakeSMTPServer server({.silent = true});
    SMTPOptions quick;
    // Only this limit is shortened. The connect succeeds, as the server listens but never speaks,
    // so the wait for the greeting is what runs out.
    quick.commandTimeout = std::chrono::milliseconds(200);
    // Each step is told with its limit: the place a mail holds names its end.
    std::vector<std::chrono::steady_clock::duration> steps;
    // Collects the limit announced for each step while this object lives. The vector is declared
    // first so that it outlives the callback that refers to it.
    OutsideSteps follow([&](std::chrono::steady_clock::duration d) { steps.push_back(d); });
    Error e = ErrorOf([&] { SendMail("127.0.0.1", server.Port(), "", "", "a@example.com", "b@x", "s", "b", quick); });
    EXPECT_EQ(e.Message(), "send mail: read reply: i/o timeout");
    EXPECT_TRUE(e.Is(ErrMailTimeout));
    // Stops the test here when nothing was announced, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::chrono::milliseconds(200)) << "the greeting that never came";
  }
  {
    // Nothing listens on a port that was just released.
    std::string port;
    {
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = std::to_string(a.local_endpoint().port());
    }
    Error e = ErrorOf([&] { SendMail("127.0.0.1", port, "", "", "a@example.com", "b@x", "s", "b"); });
    EXPECT_THAT(e.Message(), ::testing::StartsWith("send mail: dial 127.0.0.1:" + port + ": "));
  }
}

TEST(SendMail, RefusesLineBreaksInAddressesBeforeConnecting) {
  // Port 9 on a loopback address nobody listens on: reaching the network would fail differently.
  for (auto [from, to] : {std::pair{"a@example.com", "b@example.com\r\nRCPT TO:<c@example.com>"},
                          std::pair{"a@example.com", "b@example.com\n"}, std::pair{"a@example.com\r", "b@x"}}) {
    // The init captures make copies, since not every compiler lets a lambda capture structured
    // bindings by reference.
    Error e = ErrorOf([&, from = from, to = to] { SendMail("127.0.0.1", "9", "", "", from, to, "s", "b"); });
    EXPECT_EQ(e.Message(), "send mail: smtp: A line must not contain CR or LF");
    EXPECT_TRUE(e.Is(ErrMailLineBreak));
  }
}

TEST(ComposeMessage, KeepsHeaderOrderAndFlattensLineBreaksInTheSubject) {
  // CR LF counts as one break and becomes one space, so the "Bcc:" text stays inside the subject.
  // The body keeps its bare LF: the change to CR LF is seen only in what SendMail transmits.
  const std::string msg = composeMessage("Zorvane <noreply@example.com>", "jane@example.com",
                                         "Checking\r\nBcc: all@example.com\nX", "line 1\nline 2");
  const DataParts parts = SplitData(msg);
  EXPECT_EQ(parts.rest,
            "From: Zorvane <noreply@example.com>\r\n"
            "To: jane@example.com\r\n"
            "Subject: Checking Bcc: all@example.com X\r\n"
            "Date: {date}\r\n"
            "Message-ID: {id}\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "line 1\nline 2");
}

TEST(ComposeMessage, EncodesWhatIsNotASCIIAndDeclaresHowTheBodyTravels) {
  // The literal is split after \x9F because "e" is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string body = "Gr\xC3\xBC\xC3\x9F""e = 100 \nnext\tline\t";
  const std::string header =
      "From: =?UTF-8?Q?Zo=C3=AB?= <a@example.com>\r\n"
      "To: jane@example.com\r\n"
      "Subject: =?UTF-8?Q?Zo=C3=AB=27s_budget?=\r\n"
      "Date: {date}\r\n"
      "Message-ID: {id}\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n";
  const std::string from = "\"Zo\xC3\xAB\" <a@example.com>", subject = "Zo\xC3\xAB's budget";
  // Quoted-printable writes "=" as "=3D" and encodes a space or tab only at the end of a line:
  // "100 " becomes "100=20" and the last tab "=09", while the tab inside "next\tline" stays.
  EXPECT_EQ(SplitData(composeMessage(from, "jane@example.com", subject, body)).rest,
            header + "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe =3D 100=20\r\nnext\tline=09");
  // The same input with 8BITMIME offered: the headers are still encoded, but the body passes
  // unchanged, bare LF included.
  EXPECT_EQ(SplitData(composeMessage(from, "jane@example.com", subject, body, true)).rest,
            header + "Content-Transfer-Encoding: 8bit\r\n\r\n" + body);
}

TEST(ComposeMessage, FoldsLongTextIntoShortLines) {
  std::string subject, body;
  for (int i = 0; i < 100; ++i) subject += "\xC3\xBC";  // 200 octets, 600 characters encoded
  for (int i = 0; i < 700; ++i) body += "a\xC3\xBC";   // one line of 2,100 octets
  // 8BITMIME is offered, yet the body's single line of 2,100 octets passes the limit of 998, so
  // quoted-printable is used all the same.
  const std::string msg = composeMessage("a@example.com", "b@example.com", subject, body, true);
  const std::string head = msg.substr(0, msg.find("\r\n\r\n"));
  EXPECT_THAT(head, HasSubstr("Subject: =?UTF-8?Q?=C3=BC"));
  EXPECT_THAT(head, HasSubstr("Content-Transfer-Encoding: quoted-printable"));
  std::size_t lines = 0;
  // The body sets nl before the step reads it. On the last line nl is the message's size, so at
  // moves past the end and the loop stops.
  for (std::size_t at = 0, nl; at < msg.size(); at = nl + 2, ++lines) {
    nl = msg.find("\r\n", at);
    if (nl == std::string::npos) nl = msg.size();
    const std::string line = msg.substr(at, nl - at);
    EXPECT_LE(line.size(), 76u) << line;
    // A folded subject line holds whole characters: each "=C3" has its "=BC".
    if (line.starts_with(" =?")) EXPECT_THAT(line, MatchesRegex(" =\\?UTF-8\\?Q\\?(=C3=BC)+\\?="));
  }
  // Shows that folding took place: each "a\xC3\xBC" takes 7 characters encoded, so the body has
  // 4,900 and needs at least 65 lines of 76.
  EXPECT_GT(lines, 35u);
}

TEST(SendMail, EnvelopeCarriesTheBareAddresses) {
  FakeSMTPServer server({});
  SendMail("127.0.0.1", server.Port(), "", "", "Zorvane <noreply@example.com>", "Me <me@home.example>", "s", "b");
  EXPECT_THAT(server.Sessions()[0].commands,
              ElementsAre("EHLO localhost", "MAIL FROM:<noreply@example.com> BODY=8BITMIME", "RCPT TO:<me@home.example>",
                          "DATA", "QUIT"));
  EXPECT_THAT(server.Sessions()[0].data,
              ::testing::StartsWith("From: Zorvane <noreply@example.com>\r\nTo: Me <me@home.example>\r\n"));
}

TEST(MessageID, TakesTheDomainOfTheSenderAddress) {
  // The quoted "a<b" shows that the first "<" need not open the address, and "noreply@" that an
  // empty domain counts as none.
  const struct {
    const char* from;
    const char* domain;
  } cases[] = {
      {"noreply@example.com", "example.com"},
      {"Zorvane <noreply@mail.example.org>", "mail.example.org"},
      {"\"a<b\" <x@y.example> ", "y.example"},
      {"noreply", "localhost"},
      {"noreply@", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) {
    // Dots in the domain are escaped so that the pattern matches a dot there and not just any
    // character.
    EXPECT_THAT(
        messageID(c.from),
        MatchesRegex("<[0-9a-f]{32}@" + std::regex_replace(std::string(c.domain), std::regex("\\."), "\\.") + ">"))
        << c.from;
  }
}

TEST(Mailer, NeedsAHost) {
  const Mailer off = NewMailer("", "587", "", "", "a@example.com");
  EXPECT_FALSE(off.Enabled());
  Error e = ErrorOf([&] { off.Send("b@example.com", "s", "b"); });
  // There is no "send mail: " in front, as Send throws this itself before SendMail is reached.
  EXPECT_EQ(e.Message(), "no mail server configured");

  FakeSMTPServer server({});
  const Mailer on = NewMailer("127.0.0.1", server.Port(), "", "", "a@example.com");
  EXPECT_TRUE(on.Enabled());
  // Calls through the interface, as other code does, which also shows that Send works on a const
  // object.
  const Sender& sender = on;
  sender.Send("b@example.com", "s", "b");
  EXPECT_THAT(server.Sessions()[0].commands, ::testing::Contains("RCPT TO:<b@example.com>"));
}

}  // namespace
}  // namespace zorv::platform
