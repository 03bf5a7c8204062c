#pragma once
// For benchmarks: a generated book in a database of its own, served by the
// assembled server over HTTP on a loopback port, and the timing of a request
// beside the plain work it stands on.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "db/testing/benchdb.hpp"
#include "internal/config/config.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/http/test_client.hpp"

namespace zorv::ledger {

// The server stops before the database goes (the base's destructor).
struct Env : benchdb::Scratch {
  db::Engine engine = db::Engine::SQLite;
  GeneratedBook book;
  std::ofstream sink{"/dev/null"};
  std::shared_ptr<const config::Config> cfg;
  platform::Context stop = platform::Context::Background().WithCancel();
  std::future<void> done;
  int port = 0;
  std::string cookie;
  std::shared_ptr<db::Database> served;  // the database handle the server runs on

  ~Env();
};

// Runs one statement of SQL that returns no rows.
void Exec(db::DBTX& db, const std::string& sql);

// Starts the server on `target` (a SQLite file or a PostgreSQL URL) with a
// session of the book's user; sets `error` when it does not start.
void Serve(Env& e, config::Engine engine, const std::string& target);

platform::testing::Reply Call(const Env& e, platform::testing::Client& c, const std::string& method,
                              const std::string& target, const std::string& body = {});

// POST /api/books/import of `body` ({"data": <document>}), then the job's
// state until it has ended (an hour at most): empty text when it completed,
// otherwise what went wrong.
std::string ImportBook(const Env& e, platform::testing::Client& c, const std::string& body);

// One GET answering 200; false (the benchmark skipped) otherwise.
bool Get200(benchmark::State& state, const Env& e, platform::testing::Client& c, const std::string& target);

// Runs `http` then `plain` once per iteration, timing each, and reports
// their mean times in `unit` (1e3: milliseconds, 1e6: microseconds) and the
// ratio http / plain. Either side answering false stops the benchmark.
template <class Http, class Plain>
void Paired(benchmark::State& state, const char* plainName, double unit, Http&& http, Plain&& plain) {
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> httpTime{0}, plainTime{0};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!http()) return;
    auto t1 = Clock::now();
    plain();
    auto t2 = Clock::now();
    httpTime += t1 - t0;
    plainTime += t2 - t1;
    ++n;
  }
  if (n == 0) return;
  const std::string suffix = unit == 1e3 ? "_ms" : "_us";
  state.counters["http" + suffix] = httpTime.count() * unit / static_cast<double>(n);
  state.counters[plainName + suffix] = plainTime.count() * unit / static_cast<double>(n);
  state.counters["ratio"] = httpTime.count() / plainTime.count();
}

}  // namespace zorv::ledger
