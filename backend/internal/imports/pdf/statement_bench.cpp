// Layout detection and the PDF upload over HTTP on generated statements of 25
// and 100 pages (a card statement, and one whose rows wrap so that detection
// needs its wrapped-row passes), each reported with its ratio to reading the
// text of the same file (the extract-text route) in the same run, and per
// page, so that the cost per page can be compared from 25 to 100 pages; and
// detection of one page of 3,000 and one of 12,000 short lines of numbers in
// the same run, whose ratio should stay near four. The assembled server runs
// in desktop mode on SQLite.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "cmd/api/run.hpp"
#include "internal/imports/statement_pdfs.hpp"
#include "internal/platform/http/test_client.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::imports {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

class Server {
 public:
  Server() {
    auto cfg = *config::Load([](const std::string& key) -> std::optional<std::string> {
      if (key == "APP_MODE") return "desktop";
      return std::nullopt;
    });
    cfg.Port = "0";
    dir_ = fs::temp_directory_path() / ("zorv-pdf-bench-" + platform::Uuid::New().String());
    fs::create_directories(dir_);
    cfg.DBEngine = config::Engine::SQLite;
    cfg.DatabaseURL.clear();
    cfg.SQLitePath = (dir_ / "zorv.db").string();
    platform::SetDefaultLogger(platform::Logger());
    std::promise<int> port;
    api::RunOptions opts;
    opts.stop = stop_;
    opts.on_serving = [&](const std::string&, int p, api::Application&) { port.set_value(p); };
    auto shared = std::make_shared<const config::Config>(cfg);
    done_ =
        std::async(std::launch::async, [this, shared, opts] { api::serve(stop_, shared, platform::Logger(), opts); });
    port_ = port.get_future().get();
  }
  ~Server() {
    stop_.Cancel();
    done_.wait();
    fs::remove_all(dir_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  platform::testing::Reply Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    platform::testing::Client client(port_);
    return client.Do(method, target, body, {{"Content-Type", "application/json"}});
  }

 private:
  platform::Context stop_ = platform::Context::Background().WithCancel();
  std::future<void> done_;
  int port_ = 0;
  fs::path dir_;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Seconds for one request that must answer `want`, or none after skipping.
std::optional<double> timed(benchmark::State& state, Server& srv, const std::string& path, const std::string& body,
                            int want, std::string* answer = nullptr) {
  const auto start = Clock::now();
  const auto r = srv.Do("POST", path, body);
  const double took = seconds(start, Clock::now());
  if (r.status != want) {
    state.SkipWithError((path + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300)).c_str());
    return std::nullopt;
  }
  if (answer) *answer = r.body;
  return took;
}

void DetectAndUpload(benchmark::State& state, bool wrapped) {
  const int pages = static_cast<int>(state.range(0));
  const std::string pdf = wrapped ? statementpdfs::wrappedRows(pages, 15) : statementpdfs::signedCard(pages, 30).pdf;
  const int64_t rows = wrapped ? int64_t{pages} * 15 : int64_t{pages} * 30;
  std::optional<Server> srv;
  try {
    srv.emplace();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const auto made = srv->Do("POST", "/api/accounts", R"({"name":"Bench","type":"credit_card"})");
  if (made.status != 201) return state.SkipWithError(("account answered " + made.body).c_str());
  const json::value account = json::parse(made.body).at("id");
  json::object profile{
      {"name", "Bench"},
      {"patterns", wrapped ? statementpdfs::wrappedRowPatterns() : statementpdfs::signedCardPatterns()},
      {"signConvention", "signed"}};
  const auto stored = srv->Do("POST", "/api/pdf-import-profiles", json::serialize(profile));
  if (stored.status != 201) return state.SkipWithError(("profile answered " + stored.body).c_str());

  const std::string content = platform::Base64StdEncode(pdf);
  const std::string pdfBody = json::serialize(json::object{{"pdfContent", content}});
  const std::string uploadBody = json::serialize(json::object{{"filename", "bench.pdf"},
                                                              {"content", content},
                                                              {"defaultAccountId", account},
                                                              {"profileId", json::parse(stored.body).at("id")}});
  for (auto _ : state) {
    const auto text = timed(state, *srv, "/api/imports/pdf/extract-text", pdfBody, 200);
    if (!text) return;
    std::string detection;
    const auto detect = timed(state, *srv, "/api/imports/pdf/detect-profile", pdfBody, 200, &detection);
    if (!detect) return;
    std::string uploaded;
    const auto upload = timed(state, *srv, "/api/accounts/import/pdf", uploadBody, 201, &uploaded);
    if (!upload) return;
    state.PauseTiming();
    const auto found = json::parse(detection).at("proposal");
    const auto* preview = found.as_object().if_contains("preview");
    const auto staged = json::parse(uploaded).at(0).at("rowCount").as_int64();
    srv->Do("POST", "/api/imports/open/cancel");
    state.ResumeTiming();
    if (!preview || preview->at("rowCount").as_int64() != rows || staged != rows) {
      return state.SkipWithError("detection or upload did not read every row");
    }
    state.SetIterationTime(*detect + *upload);
    state.counters["extract_s"] = *text;
    state.counters["detect_s"] = *detect;
    state.counters["upload_s"] = *upload;
    state.counters["detect_x_extract"] = *detect / *text;
    state.counters["upload_x_extract"] = *upload / *text;
    state.counters["detect_ms_per_page"] = *detect * 1000 / pages;
    state.counters["upload_ms_per_page"] = *upload * 1000 / pages;
  }
}

// A checking statement as banks print it (withdrawal and deposit columns, a
// running balance, the balance carried over every page, a table of daily
// balances at the end), read with the format the layout reading proposes:
// detection, then the upload with that format kept as it is.
void BM_PDFBankStatement(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const auto shape = statementpdfs::statementShape(statementpdfs::ShapeLayout::kWithdrawalsDeposits, pages, 33);
  const auto rows = static_cast<int64_t>(shape.accounts.front().rows.size());
  std::optional<Server> srv;
  try {
    srv.emplace();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const std::string content = platform::Base64StdEncode(shape.pdf);
  const std::string pdfBody = json::serialize(json::object{{"pdfContent", content}});
  std::optional<json::value> profileID;
  for (auto _ : state) {
    std::string detection;
    const auto detect = timed(state, *srv, "/api/imports/pdf/detect-profile", pdfBody, 200, &detection);
    if (!detect) return;
    state.PauseTiming();
    const auto found = json::parse(detection).at("proposal");
    const auto* preview = found.as_object().if_contains("preview");
    if (!profileID) {
      json::object profile = found.at("profile").as_object();
      profile.erase("id");
      const auto stored = srv->Do("POST", "/api/pdf-import-profiles", json::serialize(profile));
      if (stored.status != 201) return state.SkipWithError(("profile answered " + stored.body).c_str());
      profileID = json::parse(stored.body).at("id");
    }
    const std::string uploadBody = json::serialize(
        json::object{{"filename", "bank.pdf"}, {"content", content}, {"profileId", *profileID}});
    state.ResumeTiming();
    std::string uploaded;
    const auto upload = timed(state, *srv, "/api/accounts/import/pdf", uploadBody, 201, &uploaded);
    if (!upload) return;
    state.PauseTiming();
    const auto staged = json::parse(uploaded).at(0).at("rowCount").as_int64();
    srv->Do("POST", "/api/imports/open/cancel");
    state.ResumeTiming();
    if (!preview || preview->at("rowCount").as_int64() != rows || staged != rows) {
      return state.SkipWithError("detection or upload did not read every row");
    }
    state.SetIterationTime(*detect + *upload);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["detect_s"] = *detect;
    state.counters["upload_s"] = *upload;
  }
}

// Detection of one page of short lines of numbers, 3,000 and then 12,000
// lines in the same run: four times the lines should take about four times
// the time (the ratio is the counter "x_12000_over_3000"). One request warms
// the PDF engines first, and each size counts its quickest of five, so a
// busy moment of the machine does not stand for the route.
void BM_PDFDetectNumberLines(benchmark::State& state) {
  std::optional<Server> srv;
  try {
    srv.emplace();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const auto body = [](int n) {
    return json::serialize(json::object{{"pdfContent", platform::Base64StdEncode(statementpdfs::numberPage(n))}});
  };
  const std::string small = body(3000);
  const std::string large = body(12000);
  if (!timed(state, *srv, "/api/imports/pdf/detect-profile", body(100), 200)) return;
  for (auto _ : state) {
    // The sizes take turns, so a slow spell of the machine falls on both.
    std::optional<double> a, b;
    for (int round = 0; round < 5; ++round) {
      const auto s = timed(state, *srv, "/api/imports/pdf/detect-profile", small, 200);
      if (!s) return;
      const auto l = timed(state, *srv, "/api/imports/pdf/detect-profile", large, 200);
      if (!l) return;
      a = a ? std::min(*a, *s) : *s;
      b = b ? std::min(*b, *l) : *l;
    }
    state.SetIterationTime(*a + *b);
    state.counters["lines_3000_s"] = *a;
    state.counters["lines_12000_s"] = *b;
    state.counters["x_12000_over_3000"] = *b / *a;
  }
}

void BM_PDFCardStatement(benchmark::State& state) { DetectAndUpload(state, false); }
void BM_PDFWrappedRows(benchmark::State& state) { DetectAndUpload(state, true); }
BENCHMARK(BM_PDFCardStatement)->Arg(25)->Arg(100)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PDFWrappedRows)->Arg(25)->Arg(100)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PDFBankStatement)->Arg(25)->Arg(302)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PDFDetectNumberLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::imports
