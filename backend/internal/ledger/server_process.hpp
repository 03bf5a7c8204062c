#pragma once
// For the hand-run tools: the release server started as a process of its
// own on a free loopback port, and its memory as the kernel reports it.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/auth/repository.hpp"
#include "internal/auth/tokens.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::ledger {

// Starts the peak (VmHWM) of the process anew from its current memory.
inline void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A client whose reads and writes may take as long as a large body needs.
inline platform::testing::Reply LongExchange(int port, const std::string& cookie, const std::string& method,
                                              const std::string& target, const std::string& body = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::cookie, cookie);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(s, buffer, parser);
  return platform::testing::ReplyOf(parser.get());
}

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"), 0 when it cannot be read.
inline double StatusMB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

inline int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs `program` with `env` ("NAME=value") added to this process's
// environment; its standard output goes to /dev/null, its errors stay.
inline pid_t StartServer(const std::string& program, const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  std::freopen("/dev/null", "w", stdout);
  execl(program.c_str(), program.c_str(), nullptr);
  std::perror("exec");
  _exit(127);
}

// The server program: the environment variable `name` when set, else the
// release build's.
inline std::string ServerProgram(const char* name) {
  const char* given = std::getenv(name);
  return given && *given ? given : "build/release/zorvane-server";
}

// Starts `program` on `port` over the database `target` (a SQLite file or a
// PostgreSQL URL) with `env` besides, and waits until it answers (a minute
// at most); -1 when it did not come up (it is stopped then).
inline pid_t StartServerOn(const std::string& program, bool postgres, const std::string& target, int port,
                           std::vector<std::string> env) {
  env.push_back("PORT=" + std::to_string(port));
  env.push_back("BIND=127.0.0.1");
  env.push_back(postgres ? "DATABASE_URL=" + target : "SQLITE_PATH=" + target);
  if (postgres) env.push_back("SQLITE_PATH=");
  const pid_t server = StartServer(program, env);
  for (int i = 0; i < 600; ++i) {
    try {
      if (platform::testing::Client(port).Do("GET", "/healthz").status == 200) return server;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return -1;
}

// A session of the book's user on the book, for a day: the cookie that carries it.
inline std::string SessionCookie(db::Database& database, const platform::Context& ctx, const GeneratedBook& book,
                                 const std::string& agent) {
  const std::string token = platform::Uuid::New().String() + platform::Uuid::New().String();
  auth::NewRepository(database)->CreateSession(
      ctx, book.User, auth::hashToken(token),
      platform::Timestamp::Now() + std::chrono::microseconds(std::chrono::hours(24)), agent, "", book.Book);
  return "zorv_session=" + token;
}

}  // namespace zorv::ledger
