#pragma once
// For tests: an SMTP server on a free loopback port that takes every message
// and keeps it (library zorv_platform_mail_testing, tests only). No STARTTLS,
// no AUTH, so a Mailer without a user name speaks to it in the clear:
//
//   platform::testing::SMTPCapture smtp;
//   cfg.SMTPHost = smtp.Host(); cfg.SMTPPort = smtp.Port(); cfg.SMTPFrom = "noreply@example.org";
//   ...
//   EXPECT_THAT(smtp.Messages().at(0).Body(), HasSubstr("sign-in code"));

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv::platform::testing {

struct CapturedMessage {
  std::string from;  // MAIL FROM
  std::string to;    // RCPT TO
  std::string data;  // the message as sent, dots unstuffed, CR LF line ends

  [[nodiscard]] std::string Header(std::string_view name) const;
  // Everything after the empty line that ends the header.
  [[nodiscard]] std::string Body() const;
};

class SMTPCapture {
 public:
  SMTPCapture();
  ~SMTPCapture();
  SMTPCapture(const SMTPCapture&) = delete;
  SMTPCapture& operator=(const SMTPCapture&) = delete;

  [[nodiscard]] std::string Host() const { return "127.0.0.1"; }
  [[nodiscard]] std::string Port() const;
  // The messages taken so far, in order.
  [[nodiscard]] std::vector<CapturedMessage> Messages() const;
  // From now on every recipient is refused (550), as by a server that will
  // not deliver.
  void RefuseRecipients(bool refuse) { refuse_ = refuse; }
  // From now on the connection is closed once a message's first line has
  // come in, as by a server that drops mid-message; nothing is kept.
  void DropMidMessage(bool drop) { drop_ = drop; }

 private:
  struct Impl;
  void Serve();

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::vector<CapturedMessage> messages_;  // guarded by mu_
  std::atomic<bool> refuse_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zorv::platform::testing
