// zorvane-server killed while it commits a batch of a thousand lines, on each
// engine: the kill is a crash point of the test build, reached once half of
// the batch's transactions are written in the commit's database transaction.
// After a restart the batch is still in review with none of its transactions
// written, and a commit then succeeds once, every transaction it wrote marked
// with the file's source.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "db/core/query.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/imports/imports_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::imports {
namespace {

namespace json = boost::json;

// The first test crashes at half of this, after 500 transactions, and expects the full number once
// the commit succeeds.
constexpr int kRows = 1'000;

// The server binary in desktop mode (one local user, no sign-in) on the
// given database; its output is read on a thread of its own.
class Server {
 public:
  // Forks and executes the server with its output tied to a pipe. The port is picked before the
  // fork, so that the child gets it in its environment and Do knows where to connect. The
  // constructor does not wait for the server to listen; call Ready before the first request.
  Server(const std::string& dir, std::map<std::string, std::string> env) : port_(dbtest::FreeLoopbackPort()) {
    env["APP_MODE"] = "desktop";
    env["PORT"] = std::to_string(port_);
    const std::string bin = dbtest::BesideThisProgram(ZORV_SERVER_BIN);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Standard output and standard error share the pipe, so Log gives both.
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> kv;
      // All strings are in place before envp points into them: a growing vector may move its
      // strings and leave the pointers dangling. The child gets just these variables, none from
      // the test's own environment.
      for (auto& [k, v] : env) kv.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      execve(bin.c_str(), argv, envp.data());
      // Reached only when execve fails. _exit ends the child without running the exit handlers it
      // copied from the test process.
      _exit(127);
    }
    // The parent has to give up its write end, or the reader would not see the end of the output
    // after the server dies and Kill would wait forever.
    close(fds[1]);
    // Reading goes on while the test runs, because a full pipe would block the server in its
    // writes.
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
        // A refused connection means the server is not listening yet, so the wait goes on.
        return false;
      }
    });
  }
  platform::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    // A new client for every request, so a connection that died with a server does not carry over.
    platform::testing::Client client(port_);
    return client.Do(method, target, body);
  }
  void Kill() {
    // Nothing to do once the process has been reaped here or in Exited, which lets Log and the
    // destructor call this at any time.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The reader ends when the pipe closes with the process. Waiting leaves the text in the future
    // for Log to take.
    reader_.wait();
  }
  // Waits for the server to end on its own; its wait status, or -1 when it
  // is still running after the wait.
  int Exited() {
    int status = -1;
    // With WNOHANG, waitpid gives 0 while the server still runs; it gives the pid once, when it
    // reaps the process and fills in the status.
    const bool ended = platform::testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    // The pid is free for reuse after the reaping, so Kill must not signal it any more.
    pid_ = -1;
    return status;
  }
  // Kills the server and gives what it wrote, for a failure's message.
  std::string Log() {
    Kill();
    // Taking the text empties the future, so a second call gives an empty string.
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
  // The variable that points the server at the test's own database, so that the server and the
  // checks below see the same rows.
  std::map<std::string, std::string> env() {
    if constexpr (E::kEngine == db::Engine::Postgres) return {{"DATABASE_URL", this->tdb_->Target()}};
    return {{"SQLITE_PATH", this->tdb_->Target()}};
  }
  int64_t count(const std::string& sql) {
    // A handle opened for this one query, apart from the server's process, so it sees what the
    // server has committed.
    auto handle = this->tdb_->Open();
    return db::One<int64_t>(*handle, this->ctx_, db::Statement("-- name: Count :one\n" + sql + "\n"));
  }
  std::string status(const std::string& batch) {
    auto handle = this->tdb_->Open();
    return db::One<std::string>(
        *handle, this->ctx_,
        db::Statement("-- name: Status :one\nSELECT status FROM import_batches WHERE id = '" + batch + "'\n"));
  }
  // The working directory of the servers a test starts, the same before and after the crash.
  dbtest::TempDir dir_;
};
ZORV_ENGINE_TEST_SUITE(CommitKillTest);

TYPED_TEST(CommitKillTest, AKilledCommitLeavesTheBatchUntouchedAndCommitsOnceAfter) {
  std::string csv = "Date,Description,Amount,Account\n";
  for (int i = 0; i < kRows; ++i) {
    // Days run from 10 to 27, valid in any month, and months have no leading zero, as the upload's
    // date format says. Payees repeat after 500 lines but the amounts differ, so no two lines are
    // alike: the first is "2024-1-10,Payee 0,-1.25,CHK" and the last "2024-4-19,Payee
    // 499,-1000.25,CHK".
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
    auto env = this->env();
    // Set for this server alone; the one started after the crash gets a plain environment.
    env["ZORV_TEST_CRASH_AT"] = "import-transaction-written:" + std::to_string(kRows / 2);
    Server first(this->dir_.Path().string(), env);
    ASSERT_TRUE(first.Ready());
    const auto staged = first.Do("POST", "/api/accounts/import/csv", json::serialize(upload));
    ASSERT_EQ(staged.status, 201) << staged.body.substr(0, 300) << "\n" << first.Log();
    batch = std::string(json::parse(staged.body).at(0).at("batch").at("id").as_string());
    // Stays 0 when the request throws, which tells a lost connection from any answer of the
    // server.
    int answered = 0;
    try {
      answered = first.Do("POST", "/api/imports/" + batch + "/commit").status;
    } catch (const std::exception&) {
      // the connection died with the server
    }
    ASSERT_EQ(answered, 0) << "the commit finished before the server died\n" << first.Log();
    const int status = first.Exited();
    // The crash point ends the process with exit code 137. WIFEXITED is false for a process ended
    // by a signal, so a death of that kind fails here, as does a server still running (-1).
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 137)
        << "the server did not die inside the commit (wait status " << status << ")\n"
        << first.Log();
  }

  EXPECT_EQ(this->status(batch), "pending_review");
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = '" + batch + "'"), 0);
  // Counts over the whole table, which holds no other batch than this one.
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM import_staged_transactions WHERE committed_transaction_id IS NOT NULL"),
            0);

  Server again(this->dir_.Path().string(), this->env());
  ASSERT_TRUE(again.Ready());
  const auto done = again.Do("POST", "/api/imports/" + batch + "/commit");
  ASSERT_EQ(done.status, 200) << done.body.substr(0, 300) << "\n" << again.Log();
  EXPECT_EQ(json::parse(done.body).at("committedCount").as_int64(), kRows);
  // A second commit is refused, and the count that follows shows that it added no rows.
  EXPECT_EQ(again.Do("POST", "/api/imports/" + batch + "/commit").status, 409);
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = '" + batch + "'"), kRows);
  // The join gives one row for each source, so a transaction without a source lowers the count and
  // one with two raises it.
  EXPECT_EQ(this->count("SELECT COUNT(*) FROM transaction_sources s JOIN transactions t ON t.id = s.transaction_id "
                        "WHERE t.import_batch_id = '" +
                        batch + "'"),
            kRows)
      << "the commit left its transactions without their source";
}

// The commit's body as the page sends it: the statement's figures from the
// upload's answer.
std::string commitBody(const json::object& answer) {
  json::object statement;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"statementStartDate", "startDate"},
                                                        {"statementDate", "date"},
                                                        {"statementStartingBalanceCents", "startingBalanceCents"},
                                                        {"statementEndingBalanceCents", "endingBalanceCents"}}) {
    // A figure the upload's answer does not carry is left out of the body, not sent as null.
    if (const auto* v = answer.if_contains(from)) statement[to] = *v;
  }
  return json::serialize(json::object{{"statement", statement}});
}

// January's statement committed after February's, into an account that
// opens in February: the commit writes its rows, moves the initial balance
// back to January and reconciles January. Killed at each point between
// those writes, the server leaves none of them; the commit after the restart
// makes them all, once.
TYPED_TEST(CommitKillTest, AKilledCommitThatMovesTheOpeningLeavesAllOrNothing) {
  // Each point gets an account and a January batch of its own, matched by index with ready below,
  // so one crash does not disturb the state another case starts from.
  const std::vector<std::string> points = {"import-rows-committed", "import-opening-moved",
                                           "import-reconciliation-started", "import-commit-settled"};
  struct prepared {
    std::string account, january;  // the account and January's batch
    std::string body;              // the commit's body, from the upload's answer
  };
  std::vector<prepared> ready;
  {
    // All the accounts are prepared by one server without a crash point, which is gone before the
    // first crashing server starts on the same database.
    Server setup(this->dir_.Path().string(), this->env());
    ASSERT_TRUE(setup.Ready());
    for (size_t i = 0; i < points.size(); ++i) {
      // The first case has account 500 and reference "bank:9:500", the last account 503.
      const std::string acct = std::to_string(500 + i), ref = "bank:9:" + acct;
      const json::object feb{{"filename", "feb.qfx"},
                             {"ofxContent", testing::MonthOFX(acct, false)},
                             {"createAccounts", {{{"reference", ref}, {"name", "Checking " + acct}}}}};
      const auto up = setup.Do("POST", "/api/accounts/import/ofx", json::serialize(feb));
      ASSERT_EQ(up.status, 201) << up.body.substr(0, 300) << "\n" << setup.Log();
      const json::object answer = json::parse(up.body).at(0).as_object();
      const std::string account(answer.at("account").at("id").as_string());
      const std::string batch(answer.at("batch").at("id").as_string());
      const auto done = setup.Do("POST", "/api/imports/" + batch + "/commit", commitBody(answer));
      ASSERT_EQ(done.status, 200) << done.body.substr(0, 300);
      // February has to be reconciled at this stage: the checks after the crash count on its one
      // reconciliation.
      ASSERT_EQ(json::parse(done.body).at("reconciliation").at("state").as_string(), "reconciled") << done.body;

      const json::object jan{{"filename", "jan.qfx"},
                             {"ofxContent", testing::MonthOFX(acct, true)},
                             {"assignments", {{{"reference", ref}, {"accountId", account}}}}};
      const auto again = setup.Do("POST", "/api/accounts/import/ofx", json::serialize(jan));
      ASSERT_EQ(again.status, 201) << again.body.substr(0, 300);
      const json::object janAnswer = json::parse(again.body).at(0).as_object();
      // Guards the setup: unless January moves the opening, the commit would not make the writes
      // this test means to interrupt.
      ASSERT_TRUE(janAnswer.at("balanceCheck").at("opening").at("moves").as_bool()) << again.body;
      ready.push_back({account, std::string(janAnswer.at("batch").at("id").as_string()), commitBody(janAnswer)});
    }
  }

  // Gives the date and the cents of the account's initial balance as one text, such as "2024-02-02
  // 200000", so one comparison covers both.
  auto opening = [&](const std::string& account) {
    auto handle = this->tdb_->Open();
    return db::One<std::string>(*handle, this->ctx_,
                                db::Statement("-- name: Opening :one\nSELECT t.date || ' ' || t.amount_cents FROM "
                                              "accounts a JOIN transactions t ON t.id = "
                                              "a.initial_balance_transaction_id WHERE a.id = '" +
                                              account + "'\n"));
  };
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string& point = points[i];
    const prepared& p = ready[i];
    {
      auto env = this->env();
      env["ZORV_TEST_CRASH_AT"] = point;
      Server crashing(this->dir_.Path().string(), env);
      ASSERT_TRUE(crashing.Ready()) << point;
      int answered = 0;
      try {
        answered = crashing.Do("POST", "/api/imports/" + p.january + "/commit", p.body).status;
      } catch (const std::exception&) {
        // the connection died with the server
      }
      ASSERT_EQ(answered, 0) << point << ": the commit finished before the server died\n" << crashing.Log();
      const int status = crashing.Exited();
      ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 137)
          << point << ": the server did not die inside the commit\n"
          << crashing.Log();
    }
    // Whatever the point reached, the state must be the one before the commit: the batch in
    // review, no January transaction, the opening still February's 2,000.00 and February's
    // reconciliation alone.
    EXPECT_EQ(this->status(p.january), "pending_review") << point;
    EXPECT_EQ(this->count("SELECT COUNT(*) FROM transactions WHERE import_batch_id = '" + p.january + "'"), 0) << point;
    EXPECT_EQ(opening(p.account), "2024-02-02 200000") << point;
    EXPECT_EQ(this->count("SELECT COUNT(*) FROM reconciliations WHERE account_id = '" + p.account + "'"), 1)
        << point << ": a reconciliation was left begun";

    Server again(this->dir_.Path().string(), this->env());
    ASSERT_TRUE(again.Ready());
    // The same batch and body as in the killed attempt, so the retry needs no new upload.
    const auto done = again.Do("POST", "/api/imports/" + p.january + "/commit", p.body);
    ASSERT_EQ(done.status, 200) << point << ": " << done.body.substr(0, 300) << "\n" << again.Log();
    EXPECT_EQ(json::parse(done.body).at("reconciliation").at("state").as_string(), "reconciled") << done.body;
    // The opening now lies in January with 1,100.00 in place of 2,000.00.
    EXPECT_EQ(opening(p.account), "2024-01-04 110000") << point;
    // February's and January's, both completed; one that was begun and left open would not be
    // counted.
    EXPECT_EQ(this->count("SELECT COUNT(*) FROM reconciliations WHERE account_id = '" + p.account +
                          "' AND completed_at IS NOT NULL"),
              2)
        << point;
    // The opening is among the transactions summed, so with 110000 there the other rows must add
    // 60000 to reach 170000. An opening left at 200000, or January's rows written twice, would
    // show up here as a different sum.
    EXPECT_EQ(
        this->count("SELECT COALESCE(SUM(amount_cents), 0) FROM transactions WHERE account_id = '" + p.account + "'"),
        170000)
        << point << ": the account no longer ends at the bank's balance";
  }
}

}  // namespace
}  // namespace zorv::imports
