// zorvane-server killed (SIGKILL) while it commits a 100 000-line batch, on
// each engine: after a restart the batch is committed whole or still in
// review with none of its transactions written, and a commit then succeeds
// once, every transaction it wrote marked with the file's source.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::imports {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr int kRows = 100'000;

// The server binary in desktop mode (one local user, no sign-in) on the
// given database; its output is read on a thread of its own.
class Server {
 public:
  Server(const std::string& dir, std::map<std::string, std::string> env) : port_(dbtest::FreeLoopbackPort()) {
    env["APP_MODE"] = "desktop";
    env["PORT"] = std::to_string(port_);
    const std::string bin = dbtest::BesideThisProgram(ZORV_SERVER_BIN);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> kv;
      for (auto& [k, v] : env) kv.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::async(std::launch::async, [fd = fds[0]] {
      std::string out;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      close(fd);
      return out;
    });
  }
  ~Server() { Kill(); }

  // Waits until the server answers its health probe.
  bool Ready() {
    return platform::testing::WaitUntil([&] {
      try {
        return Do("GET", "/healthz").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    });
  }
  platform::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    platform::testing::Client client(port_);
    return client.Do(method, target, body);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    reader_.wait();
  }
  // Kills the server and gives what it wrote, for a failure's message.
  std::string Log() {
    Kill();
    return reader_.valid() ? reader_.get() : std::string();
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::future<std::string> reader_;
};

template <class E>
class CommitKillTest : public dbtest::EngineTest<E> {
 protected:
  std::map<std::string, std::string> env() {
    if constexpr (E::kEngine == db::Engine::Postgres) return {{"DATABASE_URL", this->tdb_->Target()}};
    return {{"SQLITE_PATH", this->tdb_->Target()}};
  }
  int64_t count(const std::string& sql) {
    auto handle = this->tdb_->Open();
    return db::One<int64_t>(*handle, this->ctx_, db::Statement("-- name: Count :one\n" + sql + "\n"));
  }
  // Whether another connection holds a write transaction open on the test's
  // database: on PostgreSQL a session that has written in its transaction, on
  // SQLite the write lock (a transaction of ours cannot take it at once).
  bool writing() {
    if constexpr (E::kEngine == db::Engine::Postgres) {
      return db::One<int64_t>(this->DB(), this->ctx_,
                              db::Statement("-- name: Writing :one\n"
                                            "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND backend_xid IS NOT NULL AND pid <> pg_backend_pid()\n")) > 0;
    } else {
      sqlite3* c = nullptr;
      int rc = sqlite3_open_v2(this->tdb_->Target().c_str(), &c, SQLITE_OPEN_READWRITE, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(c);
      return rc == SQLITE_BUSY;
    }
  }
  std::string status(const std::string& batch) {
    auto handle = this->tdb_->Open();
    return db::One<std::string>(
        *handle, this->ctx_,
        db::Statement("-- name: Status :one\nSELECT status FROM import_batches WHERE id = '" + batch + "'\n"));
  }
  dbtest::TempDir dir_;
};
ZORV_ENGINE_TEST_SUITE(CommitKillTest);

TYPED_TEST(CommitKillTest, AKilledCommitLeavesTheBatchWholeOrUntouched) {
  std::string csv = "Date,Description,Amount,Account\n";
  for (int i = 0; i < kRows; ++i) {
    csv += "2024-" + std::to_string(1 + i % 12) + "-" + std::to_string(10 + i % 18) + ",Payee " +
           std::to_string(i % 500) + ",-" + std::to_string(1 + i % 9000) + ".25,CHK\n";
  }
  const json::object upload{
      {"filename", "big.csv"},
      {"content", csv},
      {"dateFormat", "2006-1-02"},
      {"columnMapping",
       {{"date", "Date"}, {"amount", "Amount"}, {"payee", "Description"}, {"accountRefColumn", "Account"}}},
      {"createAccounts", {{{"reference", "CHK"}, {"name", "Big"}}}}};

  std::string batch;
  {
    Server first(this->dir_.Path().string(), this->env());
    ASSERT_TRUE(first.Ready());
    const auto staged = first.Do("POST", "/api/accounts/import/csv", json::serialize(upload));
    ASSERT_EQ(staged.status, 201) << staged.body.substr(0, 300) << "\n" << first.Log();
    batch = std::string(json::parse(staged.body).at(0).at("batch").at("id").as_string());
    // Kill the server while it commits: once its write transaction is open
    // (the commit of this many rows runs on long after that).
    auto commit = std::async(std::launch::async, [&] {
      try {
        return first.Do("POST", "/api/imports/" + batch + "/commit").status;
      } catch (const std::exception&) {
        return 0;  // the connection died with the server
      }
    });
    const bool writing = platform::testing::WaitUntil(
        [&] { return commit.wait_for(0s) == std::future_status::ready || this->writing(); });
    first.Kill();
    ASSERT_TRUE(writing) << "the commit never began";
    EXPECT_EQ(commit.get(), 0) << "the commit finished before the server was killed";
  }

  const int64_t written = this->count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = '" + batch + "'");
  const std::string state = this->status(batch);
  if (state == "committed") {
    EXPECT_EQ(written, kRows);
  } else {
    EXPECT_EQ(state, "pending_review");
    EXPECT_EQ(written, 0);
    EXPECT_EQ(this->count("SELECT COUNT(*) FROM import_staged_transactions WHERE committed_transaction_id IS NOT NULL"),
              0);
  }

  Server again(this->dir_.Path().string(), this->env());
  ASSERT_TRUE(again.Ready());
  if (state != "committed") {
    const auto done = again.Do("POST", "/api/imports/" + batch + "/commit");
    ASSERT_EQ(done.status, 200) << done.body.substr(0, 300) << "\n" << again.Log();
    EXPECT_EQ(json::parse(done.body).at("committedCount").as_int64(), kRows);
  }
  EXPECT_EQ(again.Do("POST", "/api/imports/" + batch + "/commit").status, 409);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = '" + batch + "'"), kRows);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transaction_sources s JOIN transactions t ON t.id = s.transaction_id "
                        "WHERE t.import_batch_id = '" +
                        batch + "'"),
            kRows)
      << "a commit that ended before the kill left its transactions without their source";
}

}  // namespace
}  // namespace zorv::imports
