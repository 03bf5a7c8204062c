/*
 * Runs a small blocking SMTP server on its own thread and stores the messages it receives. The
 * constructor opens the acceptor and starts Serve, which handles one connection at a time and
 * answers commands line by line until QUIT, a read error or a requested drop. Finished messages
 * pass to the test's thread through messages_ under mu_, while atomic flags steer the server from
 * outside. The destructor stops the loop and joins the thread.
 */
#include "internal/platform/mail/capture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace zorv::platform::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SMTPCapture::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so Port()
  // is valid before the thread runs.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

std::string CapturedMessage::Header(std::string_view name) const {
  std::string prefix = std::string(name) + ": ";
  for (std::size_t at = 0; at < data.size();) {
    std::size_t end = data.find("\r\n", at);
    if (end == std::string::npos || end == at) break;  // the empty line ends the header
    // The match is case-sensitive and the first one wins. With "Subject: Hi" at 0, the prefix has
    // 9 characters and end is 11, so 2 are returned; a folded header yields only its first line.
    if (data.compare(at, prefix.size(), prefix) == 0) return data.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 2;
  }
  return {};
}

std::string CapturedMessage::Body() const {
  std::size_t end = data.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : data.substr(end + 4);
}

SMTPCapture::SMTPCapture() : impl_(std::make_unique<Impl>()) {
  thread_ = std::thread([this] { Serve(); });
}

SMTPCapture::~SMTPCapture() {
  // Must be set before the connection below, or Serve could take that for a client and wait for a
  // command while join() waits for Serve.
  stopping_ = true;
  // Wakes the thread while it waits for a connection.
  asio::io_context io;
  tcp::socket poke(io);
  boost::system::error_code ec;
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  thread_.join();
}

std::string SMTPCapture::Port() const { return std::to_string(impl_->acceptor.local_endpoint().port()); }

std::vector<CapturedMessage> SMTPCapture::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void SMTPCapture::Serve() {
  while (!stopping_) {
    tcp::socket sock(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec || stopping_) return;
    // Lives for the whole connection, because read_until may fetch bytes beyond the delimiter that
    // belong to the next read.
    std::string buf;
    auto write = [&](std::string_view text) { asio::write(sock, asio::buffer(text), ec); };
    auto readUntil = [&](std::string_view delim) -> std::optional<std::string> {
      std::size_t n = asio::read_until(sock, asio::dynamic_buffer(buf), delim, ec);
      if (ec) return std::nullopt;
      std::string got = buf.substr(0, n);
      buf.erase(0, n);
      return got;
    };
    CapturedMessage msg;
    write("220 capture.test ESMTP\r\n");
    while (auto raw = readUntil("\r\n")) {
      std::string line = raw->substr(0, raw->size() - 2);
      std::string verb = line.substr(0, line.find(' '));
      auto between = [&](char open, char close) {
        auto a = line.find(open);
        auto b = line.find(close, a == std::string::npos ? 0 : a);
        return a == std::string::npos || b == std::string::npos ? std::string() : line.substr(a + 1, b - a - 1);
      };
      if (verb == "EHLO") {
        // Offering 8BITMIME lets composeMessage send non-ASCII text unencoded when its lines fit,
        // so Body() shows it as written.
        write("250-capture.test\r\n250 8BITMIME\r\n");
      } else if (verb == "HELO") {
        write("250 capture.test\r\n");
      } else if (verb == "MAIL") {
        msg.from = between('<', '>');
        write("250 ok\r\n");
      } else if (verb == "RCPT") {
        msg.to = between('<', '>');
        write(refuse_ ? "550 5.1.1 mailbox unavailable\r\n" : "250 ok\r\n");
      } else if (verb == "DATA") {
        write("354 go ahead\r\n");
        if (drop_) {
          readUntil("\r\n");
          break;
        }
        auto data = readUntil("\r\n.\r\n");
        if (!data) break;
        // Cuts only the final dot and its CR LF; the line end before them belongs to the message.
        std::string text = data->substr(0, data->size() - 3);
        // Undo the dot doubling at line starts.
        std::string plain;
        bool lineStart = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
          // Skips the first dot and copies what follows, so a line sent as "..x" is stored as
          // ".x".
          if (lineStart && text[i] == '.') ++i;
          if (i >= text.size()) break;
          plain.push_back(text[i]);
          lineStart = text[i] == '\n';
        }
        msg.data = std::move(plain);
        {
          std::lock_guard lock(mu_);
          // Stored before the reply below, so a client that has seen the 250 finds its message in
          // Messages().
          messages_.push_back(msg);
        }
        write("250 queued\r\n");
      } else if (verb == "QUIT") {
        write("221 bye\r\n");
        break;
      } else {
        write("250 ok\r\n");
      }
    }
  }
}

}  // namespace zorv::platform::testing
