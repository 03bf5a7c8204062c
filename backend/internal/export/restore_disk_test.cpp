// A restore on a small disk of its own (a tmpfs, which needs root to mount)
// holding the database (a PostgreSQL cluster of the test's own, or the
// SQLite file) and the server's temporary folder, where the upload waits.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "internal/platform/core/small_disk_testing.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/http/httpserver.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

constexpr uint64_t kDisk = 384ull << 20;
constexpr uint64_t kKept = kDisk / 16;  // what every writer of the server leaves free
constexpr int kReceipts = 4;

// A backup of one account whose transactions carry a receipt each, with one
// picture of 4.5 MB of bytes that do not compress (as a photo's do not).
std::string PictureBackup() {
  std::mt19937_64 random(7);
  std::string doc = R"({"app":"Zorvane","type":"full-export","name":"Photos",
    "accounts":[{"id":"00000000-0000-4000-8000-0000000000a1","name":"Cash","type":"cash"}],"transactions":[)";
  std::string receipts;
  for (int i = 0; i < kReceipts; ++i) {
    const std::string txn = fmt::format("00000000-0000-4000-8000-0000000001{:02}", i);
    doc += fmt::format(R"({}{{"id":"{}","accountId":"00000000-0000-4000-8000-0000000000a1","date":"2026-01-03",)"
                       R"("payee":"Shop","amountCents":-100,"status":"pending","sources":["receipt"]}})",
                       i > 0 ? "," : "", txn);
    std::string picture(4500 << 10, '\0');
    for (size_t k = 0; k + 8 <= picture.size(); k += 8) {
      const uint64_t v = random();
      std::memcpy(picture.data() + k, &v, 8);
    }
    receipts += fmt::format(
        R"({}{{"transactionId":"{}","clientId":"{}","merchant":"Shop","date":"2026-01-03","totalCents":100,)"
        R"("currencySymbol":"$","joinConfirmed":true,"lineItems":[],"images":[{{"position":0,)"
        R"("contentType":"application/octet-stream","data":"{}"}}]}})",
        i > 0 ? "," : "", txn, platform::Uuid::New().String(), platform::Base64StdEncode(picture));
  }
  return doc + R"(],"stacks":[],"envelopes":[],"receipts":[)" + receipts + "]}";
}

// Takes the disk's free room down to `free` with a file of its own (none when
// it has less already); the file goes with the object.
class Filler {
 public:
  Filler(const platform::testing::SmallDisk& disk, uint64_t free) : path_(disk.Dir() + "/filler") {
    const uint64_t now = disk.Free();
    if (now <= free) return;
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(now - free)), 0);
    ::close(fd);
  }
  ~Filler() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

json::object Finished(const TestServer& srv, const Reply& started) {
  EXPECT_EQ(started.status, 202) << started.body;
  const std::string job(json::parse(started.body).at("jobId").as_string());
  json::object state;
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    state = json::parse(srv.Get("/api/jobs/" + job).body).as_object();
    return state.at("status") != "running";
  }));
  return state;
}

size_t Books(const TestServer& srv) { return json::parse(srv.Get("/api/books").body).as_array().size(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Before it writes, a restore asks for about its backup's size on the
// database's disk above the sixteenth every writer leaves free, and refuses
// in words when that is not there; while it writes it stops in words once
// the room left above that sixteenth is less than it has taken, so the
// removal of its half-made book (PostgreSQL's log of the deletes) always has
// room. Nothing of a refused restore stays, the database never stops, and
// another household writes throughout; with the room there it completes.
void RestoreOnASmallDisk(config::Engine engine) {
  platform::testing::SmallDisk disk(kDisk);
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::optional<dbtest::OwnPgCluster> cluster;
  std::string database = disk.Dir() + "/zorvane.db";
  if (engine == config::Engine::Postgres) {
    cluster.emplace(disk.Dir());
    database = cluster->URL();
  }
  api::RunOptions opts;
  const std::string dir = disk.Dir();
  opts.http_options = [dir](platform::HTTPServerOptions& o) { o.spool_dir = dir; };
  auto srv = TestServer::Start(TestConfig(engine, database), opts);
  const auto other = srv.SignIn("other@example.org");
  const auto admin = srv.SignIn("admin@example.org");
  const std::string backup = "{\"data\":" + PictureBackup() + "}";
  const uint64_t size = backup.size();
  const auto otherWrites = [&](const std::string& name) {
    const Reply r = srv.Post("/api/accounts", R"({"name":")" + name + R"(","type":"cash"})", other.cookie);
    EXPECT_EQ(r.status, 201) << r.body;
  };
  const size_t books = Books(srv);

  // Room for the upload, not for the book it makes as well.
  {
    Filler filler(disk, kKept + size + size / 2);
    const json::object job = Finished(srv, srv.Post("/api/books/import", backup));
    EXPECT_EQ(job.at("status"), "failed");
    EXPECT_TRUE(std::string(job.at("error").as_string())
                    .starts_with("restore book: the database's disk has too little room for this restore: it needs "
                                 "about "))
        << json::serialize(job);
    EXPECT_EQ(Books(srv), books);
    otherWrites("Refused");
  }
  // Room for about the book once the upload is stored, not for the book and
  // its removal: the restore stops while it writes its pictures.
  {
    Filler filler(disk, kKept + size + size + size / 5);
    const json::object job = Finished(srv, srv.Post("/api/books/import", backup));
    EXPECT_EQ(job.at("status"), "failed");
    EXPECT_NE(
        std::string(job.at("error").as_string()).find("the restore stopped there so that the database keeps room"),
        std::string::npos)
        << json::serialize(job);
    EXPECT_EQ(Books(srv), books);
    EXPECT_GE(disk.Free(), kKept);
    otherWrites("Stopped");
  }
  if (cluster) {
    EXPECT_EQ(ReadFile(std::filesystem::path(cluster->DataDir()).parent_path() / "server.log").find("PANIC"),
              std::string::npos);
  }
  const json::object job = Finished(srv, srv.Post("/api/books/import", backup));
  EXPECT_EQ(job.at("status"), "completed") << json::serialize(job);
  EXPECT_EQ(Books(srv), books + 1);
  otherWrites("After");
}

TEST(RestoreDisk, PostgreSQL) {
  ZORV_REQUIRE_POSTGRES();
  RestoreOnASmallDisk(config::Engine::Postgres);
}

TEST(RestoreDisk, SQLite) { RestoreOnASmallDisk(config::Engine::SQLite); }

}  // namespace
}  // namespace zorv::export_
