#pragma once
// For the hand-run tools: the release server started as a process of its
// own on a free loopback port, and its memory as the kernel reports it.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zorv::ledger {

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

}  // namespace zorv::ledger
