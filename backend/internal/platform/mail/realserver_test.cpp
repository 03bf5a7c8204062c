// The mailer against a real SMTP server (smtp-test-server/server.mjs, the npm
// package smtp-server with a strict parser behind it): STARTTLS with a
// certificate trusted only through SSL_CERT_FILE, AUTH, and one server that
// offers neither 8BITMIME nor SMTPUTF8.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/platform/crypto/testcert_testing.hpp"
#include "internal/platform/mail/address.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::Each;
using ::testing::HasSubstr;

// The server child gets this pair as arguments and Send logs in with it, so the two must stay the
// same for any mail to be accepted.
constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "correct horse";

// server.mjs as a child process: its standard input held open (closing it
// ends the servers), its standard output read a line at a time.
class NodeSMTPServer {
 public:
  // Throws before anything is forked when the source directory or the npm package is absent, so a
  // broken setup shows up as a message that says what to run and not as a silent timeout.
  NodeSMTPServer(const fs::path& cert, const fs::path& key) {
    const char* source = std::getenv("ZORV_SOURCE_DIR");
    if (!source || !*source) throw std::runtime_error("ZORV_SOURCE_DIR is not set (run the tests through ctest)");
    const fs::path dir = fs::path(source) / "backend/internal/platform/mail/smtp-test-server";
    if (!fs::exists(dir / "node_modules/smtp-server")) {
      throw std::runtime_error(dir.string() + "/node_modules is missing: run scripts/bootstrap");
    }
    const std::string script = (dir / "server.mjs").string();
    // Owns the characters that argv points into, so it has to outlive execvp and must not change
    // once argv is filled. Both are built before the fork, which leaves the child nothing to
    // allocate.
    std::vector<std::string> args = {"node", script, cert.string(), key.string(), kUser, kPassword};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in Node.js, while the copies that dup2 makes on 0
    // and 1 do not carry the flag and survive. Without it the child would keep its own copy of
    // in[1] and would not see its input end when the destructor closes stdin_.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp("node", argv.data());
      // Reached when execvp fails, for example with no node on the PATH. _exit skips the exit
      // handlers and stream buffers copied from the test process; the pipe then closes and Next
      // returns nothing.
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], a dead server would not show as end
    // of file in Next, which would wait out its full minute.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~NodeSMTPServer() {
    close(stdin_);
    int status = 0;
    // Closing its input ends it; a server that does not go is killed.
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
    // The loop above waits up to 500 times 10 ms, about 5 seconds. If it already reaped the child,
    // this waitpid returns -1 and not 0, so the kill is reached only for a process that still
    // runs.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // Closed last, so that a server still writing while it shuts down does not hit a broken pipe.
    close(stdout_);
  }

  // The next JSON line, waiting up to a minute (a busy machine starts Node.js slowly).
  std::optional<json::object> Next() {
    // One deadline for the whole call: output that trickles in without a newline does not extend
    // the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (true) {
      // The buffer is searched before reading, since one read may bring several lines or half of
      // one. After a read of two full lines the first call returns one, and the second call
      // answers from the buffer without touching the pipe.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Throws on a line that is not a JSON object, so stray output from the server fails the
        // test instead of being skipped.
        return json::parse(line).as_object();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from poll, which would take it as wait without limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      // Zero is end of file: the server is gone, and an unfinished line left in the buffer is not
      // reported.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

// What the server took from one message.
struct Received {
  // The server's report as parsed JSON, and beside it the message bytes decoded from its "raw"
  // field.
  json::object line;
  std::string raw;

  // An absent field and one that is not a string both read as "", so a comparison with real text
  // fails without throwing. Use line.at where a missing key should throw.
  [[nodiscard]] std::string Field(std::string_view name) const {
    const json::value* v = line.if_contains(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Splits at CRLF alone, so a bare "\n" stays inside its line and counts towards its length.
  // "a\r\nb\r\n" gives "a", "b" and a last empty piece.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = raw.find("\r\n", at)) != std::string::npos; at = nl + 2) {
      out.push_back(raw.substr(at, nl - at));
    }
    out.push_back(raw.substr(at));
    return out;
  }
  // Stops before the blank line, so the last header line comes without its CRLF. With no blank
  // line, find gives npos and the whole message is returned.
  [[nodiscard]] std::string Header() const { return raw.substr(0, raw.find("\r\n\r\n")); }
};

// The tests share one server process and its queue of reports, which come back in the order they
// were written. A test must therefore Take each message it gets delivered, or the next test reads
// the leftover as its own.
class RealSMTPServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("zorv-smtp-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const auto& cert = testing::SelfSignedCertificate();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server is started with its path.
    std::ofstream(*dir_ / "cert.pem") << cert.certPEM;
    std::ofstream(*dir_ / "key.pem") << cert.keyPEM;
    // The one way in for this certificate: the system's roots do not know it.
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldCertFile_ = new std::string(old);
    setenv("SSL_CERT_FILE", (*dir_ / "cert.pem").c_str(), 1);
    server_ = new NodeSMTPServer(*dir_ / "cert.pem", *dir_ / "key.pem");
    // The server's first line names its ports. It is consumed here, so Take later sees message
    // reports alone.
    auto ready = server_->Next();
    // Leaves full_ empty, which SetUp turns into a failure of each test. TearDownTestSuite still
    // runs and restores the environment.
    if (!ready || !ready->contains("ports")) return;
    const auto& ports = ready->at("ports").as_object();
    full_ = std::to_string(ports.at("full").as_int64());
    sevenBit_ = std::to_string(ports.at("sevenbit").as_int64());
  }
  // The server is stopped before its certificate files go, and SSL_CERT_FILE gets back its former
  // value or is unset again, since the environment outlives this suite.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (oldCertFile_) {
      setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    delete oldCertFile_;
    oldCertFile_ = nullptr;
    // The error_code form does not throw, so a failed clean-up does not break the run.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends to an empty
  // port.
  void SetUp() override { ASSERT_FALSE(full_.empty()) << "the SMTP test server did not start"; }

  // Sends through a Mailer as the server builds it from its settings.
  static void Send(const std::string& port, std::string_view from, std::string_view subject, std::string_view body,
                   std::string_view password = kPassword, std::string_view to = "jane@example.test") {
    // A new mailer for each call, so a case can choose its own port, sender and password. A
    // refusal comes out as an Error.
    NewMailer("127.0.0.1", port, kUser, std::string(password), std::string(from)).Send(to, subject, body);
  }
  // Blocks in Next until a report arrives. ADD_FAILURE is used because the ASSERT macros need a
  // function that returns void; the caller gets an empty Received and goes on.
  static Received Take() {
    auto line = server_->Next();
    if (!line) {
      ADD_FAILURE() << "the SMTP test server reported no message";
      return {};
    }
    Received r{*line, ""};
    // The message travels as base64 inside the JSON, which keeps its line ends and octets above
    // 0x7F exact. Text that does not decode becomes "".
    r.raw = Base64StdDecode(r.Field("raw")).value_or("");
    return r;
  }

  // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
  // static.
  static inline fs::path* dir_ = nullptr;
  static inline std::string* oldCertFile_ = nullptr;
  static inline NodeSMTPServer* server_ = nullptr;
  // Ports as text, the form Send takes. sevenBit_ belongs to the server without 8BITMIME and
  // SMTPUTF8.
  static inline std::string full_, sevenBit_;
};

TEST_F(RealSMTPServer, SendsFromADisplayNameAndLeavesASCIIMailAsItWas) {
  // SMTP ends a message with a lone dot, so a line that starts with one goes out with the dot
  // doubled and the server takes it off again. The single dot expected below shows that both
  // halves happened.
  Send(full_, "Zorvane <noreply@example.test>", "Your Zorvane sign-in code",
       "Your code is 123456.\n.A line that starts with a dot\n");
  const Received r = Take();
  EXPECT_EQ(r.Field("mailFrom"), "noreply@example.test");
  EXPECT_EQ(r.line.at("rcptTo"), json::parse(R"(["jane@example.test"])"));
  EXPECT_TRUE(r.line.at("secure").as_bool());
  EXPECT_EQ(r.Field("user"), kUser);
  EXPECT_EQ(r.line.at("from"), json::parse(R"([{"address":"noreply@example.test","name":"Zorvane"}])"));
  EXPECT_EQ(r.Field("subject"), "Your Zorvane sign-in code");
  EXPECT_EQ(r.Field("text"), "Your code is 123456.\n.A line that starts with a dot\n");
  // Byte for byte the message of a mailer that knows nothing of encodings.
  static const std::regex stamps("\r\nDate: [^\r]*\r\nMessage-ID: <[0-9a-f]{32}@example\\.test>\r\n");
  // Date and Message-ID differ on each send and are replaced by "-" before comparing. The pattern
  // wants 32 lower-case hex digits and the sender's domain, so an ID of another shape stays in
  // place and fails the comparison.
  EXPECT_EQ(std::regex_replace(r.raw, stamps, "\r\nDate: -\r\nMessage-ID: -\r\n"),
            "From: Zorvane <noreply@example.test>\r\n"
            "To: jane@example.test\r\n"
            "Subject: Your Zorvane sign-in code\r\n"
            "Date: -\r\n"
            "Message-ID: -\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Your code is 123456.\r\n"
            ".A line that starts with a dot\r\n");

  // The server really checks the password: a wrong one is its refusal.
  try {
    // No Take follows: the login is refused before a message is handed over, so no report is left
    // for the next test.
    Send(full_, "Zorvane <noreply@example.test>", "s", "b", "wrong");
    ADD_FAILURE() << "a wrong password sent mail";
  } catch (const Error& e) {
    EXPECT_THAT(e.Message(), ::testing::StartsWith("send mail: 535 "));
  }
}

// The encoding depends on the server and on the longest line: 8bit needs 8BITMIME and lines of at
// most 998 octets, otherwise quoted-printable is expected. The decoded text must equal the input
// either way.
TEST_F(RealSMTPServer, NonASCIIArrivesEncodedInLinesThatFit) {
  const std::string household = "Famille Zoë & Jürgen Ødegård";
  const std::string shortBody = "Reminders for " + household + ":\n- Checking: statement expected\n";
  // A digest line with a long account name, past 1,200 octets.
  std::string longName;
  while (longName.size() < 1200) longName += "Épargne ";
  // "Épargne " is 9 octets, as É takes two, so the loop stops at 134 copies, 1206 octets. With the
  // "- " and the 20 octets after the name, this line has 1228.
  const std::string longLine = "- " + longName + ": statement expected";
  const std::string longBody = "Reminders:\n" + longLine + "\nThat is all.\n";
  // Pure ASCII with a line of 1102 octets, so length alone is the reason for quoted-printable.
  const std::string asciiLong = "Reminders:\n- " + std::string(1100, 'x') + "\n";
  const struct {
    const char* name;
    std::string port;
    std::string body;
    const char* encoding;
  } cases[] = {
      {"8BITMIME, short lines", full_, shortBody, "8bit"},
      {"8BITMIME, a line over 998 octets", full_, longBody, "quoted-printable"},
      {"no 8BITMIME", sevenBit_, shortBody, "quoted-printable"},
      {"no 8BITMIME, a long line", sevenBit_, longBody, "quoted-printable"},
      {"ASCII with a line over 998 octets", full_, asciiLong, "quoted-printable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = "3 account reminders for " + household;
    Send(c.port, "Zorvane Ärzte <noreply@example.test>", subject, c.body);
    const Received r = Take();
    EXPECT_EQ(r.Field("mailFrom"), "noreply@example.test");
    EXPECT_EQ(r.Field("subject"), subject);
    EXPECT_EQ(r.line.at("from"), json::parse(R"([{"address":"noreply@example.test","name":"Zorvane Ärzte"}])"));
    EXPECT_EQ(r.Field("transferEncoding"), c.encoding);
    EXPECT_EQ(r.Field("text"), c.body);
    // The leading CRLF ties the match to the start of a header line, so the same text inside
    // another header does not count.
    EXPECT_THAT(r.Header(), HasSubstr("\r\nSubject: =?UTF-8?Q?"));
    EXPECT_THAT(r.Header(), HasSubstr("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"));
    // SMTP allows 1000 octets with the CRLF; Lines has removed it, hence 998.
    for (const std::string& line : r.Lines()) EXPECT_LE(line.size(), 998u) << line.substr(0, 60);
    // Headers are ASCII everywhere; the body too where 8bit is not declared.
    const std::string sevenBitPart = std::string(c.encoding) == "8bit" ? r.Header() : r.raw;
    // Compared as unsigned char: where char is signed, an octet such as 0xC3 is negative and would
    // pass as less than 0x80.
    EXPECT_THAT(std::vector<unsigned char>(sevenBitPart.begin(), sevenBitPart.end()), Each(::testing::Lt(0x80)));
  }
}

TEST_F(RealSMTPServer, AddressesOutsideASCIIGoOnlyToAServerThatTakesThem) {
  // The letter ü as its two UTF-8 octets. The escape \xBC ends at "r", which is no hex digit; a
  // following letter from a to f would be read as part of it.
  const std::string jurgen = "j\xC3\xBCrgen@example.test";
  const struct {
    const char* name;
    std::string port;
    std::string from;
    std::string to;
    const char* refusal;  // nullptr: delivered
  } cases[] = {
      {"SMTPUTF8, a recipient outside ASCII", full_, "Zorvane <noreply@example.test>", jurgen, nullptr},
      {"SMTPUTF8, a sender outside ASCII", full_, "Zorvane <n\xC3\xB6reply@example.test>", "jane@example.test",
       nullptr},
      {"no SMTPUTF8, a recipient outside ASCII", sevenBit_, "Zorvane <noreply@example.test>", jurgen,
       "send mail: smtp: the recipient's address has letters outside ASCII, which the mail server does not accept "
       "(it does not offer SMTPUTF8); the mail was not sent"},
      {"no SMTPUTF8, a sender outside ASCII", sevenBit_, "Zorvane <n\xC3\xB6reply@example.test>", "jane@example.test",
       "send mail: smtp: the sender's address has letters outside ASCII, which the mail server does not accept (it "
       "does not offer SMTPUTF8); the mail was not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Send(c.port, c.from, "Your Zorvane code", "Your code is 123456.\n", kPassword, c.to);
      // Reached when Send did not throw, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, nullptr) << "sent";
    } catch (const Error& e) {
      // Has to be fatal: the comparison below would otherwise build a string from a null pointer.
      ASSERT_NE(c.refusal, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.refusal);
      EXPECT_TRUE(e.Is(ErrMailAddressNotASCII));
    }
    // A marker after it: the next message the server took is the case's own
    // when it was delivered, the marker when nothing was.
    Send(c.port, "noreply@example.test", "marker", "m\n");
    Received r = Take();
    // A delivered case leaves two reports, its own and the marker's; a refused one leaves the
    // marker's. Both paths end with the marker taken, so the next case starts with an empty queue.
    if (!c.refusal) {
      EXPECT_EQ(r.line.at("rcptTo"), json::array({json::string(c.to)}));
      // The envelope carries the bare address without the display name. A sender that does not
      // parse gives "" here and fails the comparison.
      EXPECT_EQ(r.Field("mailFrom"), ParseMailAddress(c.from).value_or(MailAddress{}).Address);
      EXPECT_EQ(r.Field("subject"), "Your Zorvane code");
      r = Take();
    }
    EXPECT_EQ(r.Field("subject"), "marker");
  }
}

TEST_F(RealSMTPServer, HeaderTextThatLooksEncodedReadsBackAsWritten) {
  // An account named like an encoded word, in a digest's subject, and a
  // sender's display name of that kind.
  const std::string word = "=?UTF-8?B?SGFja2Vk?=";
  // fromName is what the parser should report: without the quotes, which are syntax and not part
  // of the name, and empty when the sender is a bare address.
  const struct {
    const char* name;
    std::string port;
    std::string from;
    std::string fromName;
    std::string subject;
  } cases[] = {
      {"a subject", full_, "Zorvane <noreply@example.test>", "Zorvane", "Payment due for " + word},
      {"a subject, no 8BITMIME", sevenBit_, "Zorvane <noreply@example.test>", "Zorvane", "Payment due for " + word},
      {"a subject of only the word", full_, "noreply@example.test", "", word},
      {"a display name", full_, word + " <noreply@example.test>", word, "Statement expected for Savings"},
      {"a quoted display name", full_, "\"" + word + " Budget\" <noreply@example.test>", word + " Budget", "s"},
      {"a display name and a subject outside ASCII", full_, "Zo\xC3\xAB " + word + " <noreply@example.test>",
       "Zo\xC3\xAB " + word, "Z\xC3\xBCrich " + word},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.port, c.from, c.subject, "b\n");
    const Received r = Take();
    EXPECT_EQ(r.Field("subject"), c.subject);
    json::object from{{"address", "noreply@example.test"}, {"name", c.fromName}};
    EXPECT_EQ(r.line.at("from"), json::array({from}));
    EXPECT_EQ(r.Field("mailFrom"), "noreply@example.test");
  }
}

}  // namespace
}  // namespace zorv::platform
