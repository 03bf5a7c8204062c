// Generated books over real HTTP on both engines: the export of a book of
// more transactions than SQLite takes parameters in one statement, and a
// restored book of a few thousand that exports the same as the book it came
// from.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "cmd/api/run.hpp"
#include "cmd/api/testserver.hpp"
#include "db/testing/dbtest.hpp"
#include "db/testing/sqlite_limit_testing.hpp"
#include "internal/export/normalised_testing.hpp"
#include "internal/ledger/generate.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/core/wait_testing.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::export_ {
namespace {

namespace json = boost::json;
using api::testing::Reply;
using api::testing::TestConfig;
using api::testing::TestServer;

template <class E>
class LargeExportTest : public dbtest::EngineTest<E> {
 protected:
  // A generated book whose user is its administrator, and a server signed in as them.
  TestServer Serve(const ledger::GeneratedBook& book) {
    seed::Seed seed(this->DB());
    seed::Book admin;
    admin.ID = book.Book;
    admin.HouseholdID = book.Household;
    admin.UserID = book.User;
    seed.MakeAdmin(admin);
    auto srv = TestServer::Start(TestConfig(*this->tdb_));
    srv.SignInAs({book.User, book.Book});
    return srv;
  }
};
ZORV_ENGINE_TEST_SUITE(LargeExportTest);

// More transactions than SQLite takes parameters in one statement: no read
// of the export may pass one parameter per transaction. (PostgreSQL takes a
// list as one array parameter, whatever its length.)
TYPED_TEST(LargeExportTest, MoreTransactionsThanOneStatementTakesParameters) {
  // Every connection opened from here on (the server's) takes at most 999.
  const dbtest::SmallestVariableLimit limit;
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 7, .Transactions = 4'000});
  ASSERT_GT(book.Transactions, dbtest::kSmallestVariableLimit);
  ASSERT_GT(book.AccountTransactions.front(), dbtest::kSmallestVariableLimit) << "the first account's register too";
  auto srv = this->Serve(book);

  Reply r = srv.Get("/api/settings/export");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  const json::value doc = json::parse(r.body);
  EXPECT_EQ(doc.at("transactions").as_array().size(), size_t(book.Transactions));
  // Read a page at a time, the transactions are the book-wide listing's, in
  // its order, each once.
  Reply listing = srv.Get("/api/transactions");
  ASSERT_EQ(listing.status, 200);
  EXPECT_TRUE(doc.at("transactions") == json::parse(listing.body));
  int64_t reconciled = 0;
  for (const auto& t : doc.at("transactions").as_array()) reconciled += t.at("status") == "reconciled";
  EXPECT_GT(reconciled, 0);
  EXPECT_FALSE(doc.at("reconciliations").as_array().empty());
}

// The document is one snapshot of the book: a change committed while it is
// being written (here between two pages of transactions, the change on the
// last page) is not in it, and the change does not wait for the export.
TYPED_TEST(LargeExportTest, OneSnapshotWhateverIsWrittenMeanwhile) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 5, .Transactions = 1'200, .Years = 1});
  auto srv = this->Serve(book);
  const std::string oldest = "(SELECT id FROM transactions WHERE book_id = '" + book.Book.String() +
                             "' ORDER BY date, created_at, id LIMIT 1)";
  int changes = 0;
  Reply during;
  {
    platform::PauseAt pause("export: page written", [&] {
      if (changes++ > 0) return;
      seed::Exec(this->DB(), "UPDATE transactions SET payee = 'changed meanwhile' WHERE id = " + oldest);
      seed::Exec(this->DB(), "UPDATE accounts SET name = 'renamed meanwhile' WHERE book_id = '" +
                                 book.Book.String() + "'");
    });
    during = srv.Get("/api/settings/export");
  }
  ASSERT_EQ(during.status, 200) << during.body.substr(0, 500);
  ASSERT_GT(changes, 0) << "the book fits one page";
  EXPECT_EQ(during.body.find("meanwhile"), std::string::npos);
  EXPECT_EQ(json::parse(during.body).at("transactions").as_array().size(), size_t(book.Transactions));

  const Reply after = srv.Get("/api/settings/export");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("changed meanwhile"), std::string::npos);
  EXPECT_NE(after.body.find("renamed meanwhile"), std::string::npos);
}

// Every list of the document holds records: exported, imported as a new
// book and exported again, the book is the same. The restore writes the
// transactions a thousand at a time and joins the transfers' legs and the
// reconciliations' transactions from every batch: a book of a few thousand
// is restored in several batches.
TYPED_TEST(LargeExportTest, ARestoredBookExportsTheSame) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 11, .Transactions = 2500, .Years = 3});
  auto srv = this->Serve(book);

  Reply first = srv.Get("/api/settings/export");
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  const json::value before = json::parse(first.body);
  for (const auto& kv : before.as_object()) {
    if (kv.value().is_array()) {
      EXPECT_FALSE(kv.value().as_array().empty()) << kv.key() << " is empty";
    }
  }

  Reply started = srv.Post("/api/books/import", "{\"data\":" + first.body + "}");
  ASSERT_EQ(started.status, 202) << started.body;
  first.body.clear();
  const std::string job(json::parse(started.body).at("jobId").as_string());
  json::object state;
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        state = json::parse(srv.Get("/api/jobs/" + job).body).as_object();
        return state.at("status") != "running";
      },
      std::chrono::minutes(20)));
  ASSERT_EQ(state.at("status"), "completed") << json::serialize(state);
  EXPECT_EQ(state.at("processed"), state.at("total"));

  Reply again = srv.Get("/api/settings/export");
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 500);
  const json::value after = json::parse(again.body);
  EXPECT_NE(after.at("name"), before.at("name"));
  const json::value want = testing::Normalised(before), got = testing::Normalised(after);
  EXPECT_TRUE(want == got) << testing::Differences(want, got);
}

// A download over a connection of its own whose client takes nothing until
// asked: its socket takes little, so what the server sends waits for it.
class SlowDownload {
 public:
  SlowDownload(int port, const api::testing::Headers& cookie) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    std::string ask = "GET /api/settings/export HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : cookie) ask += k + ": " + v + "\r\n";
    ask += "\r\n";
    if (::send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
      throw std::runtime_error("send failed");
    }
  }
  ~SlowDownload() { ::close(fd_); }
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;

  // The answer's header, once it has come.
  std::string Header() {
    while (got_.find("\r\n\r\n") == std::string::npos) Take();
    return got_.substr(0, got_.find("\r\n\r\n") + 4);
  }
  // What comes after the header, taken a little at a time (4 KB every 10
  // ms) until the server ends the connection: its size.
  std::size_t TakeSlowlyToTheEnd() {
    const std::size_t from = Header().size();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got_.size() - from;
      got_.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What comes after the header, taken as TakeSlowlyToTheEnd does until
  // `stop` holds: its size so far.
  std::size_t TakeSlowlyUntil(const std::function<bool()>& stop) {
    const std::size_t from = Header().size();
    char buf[4096];
    while (!stop()) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got_.size() - from;
  }
  // The body, read to its announced length, or chunk by chunk to its last.
  std::string Body() {
    const std::string head = Header();
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) {
      if (head.find("Transfer-Encoding: chunked") == std::string::npos) throw std::runtime_error("no length: " + head);
      return Chunks(head.size());
    }
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (got_.size() < head.size() + length) Take();
    return got_.substr(head.size(), length);
  }

 private:
  std::string Chunks(std::size_t at) {
    std::string body;
    for (;;) {
      while (got_.find("\r\n", at) == std::string::npos) Take();
      const std::size_t line = got_.find("\r\n", at);
      const std::size_t size = std::stoul(got_.substr(at, line - at), nullptr, 16);
      at = line + 2;
      while (got_.size() < at + size + 2) Take();
      if (size == 0) return body;
      body.append(got_, at, size);
      at += size + 2;
    }
  }
  void Take() {
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    got_.append(buf, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string got_;
};

// 12 receipts of 3 pictures of 100 KB (kPicture), each picture its own,
// on kRows transactions: about 4.8 MB of base64 beside a few KB of records.
constexpr std::size_t kPicture = 100'000;
constexpr int kReceipts = 12, kPictures = 3;
constexpr std::size_t kRows = 40;
seed::Book PictureBook(seed::Seed& seed) {
  const seed::Book book = seed.NewBook("pictures@example.com");
  seed.MakeAdmin(book);
  const Uuid account = seed.Account(book.ID);
  std::vector<seed::TransactionParams> rows(kRows);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].Cents = -100 - static_cast<int64_t>(i);
  const std::vector<Uuid> spent = seed.Transactions(book.ID, account, rows);
  std::vector<std::uint8_t> bytes(kPicture);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  for (int r = 0; r < kReceipts; ++r) {
    const Uuid receipt = seed.Receipt(book.ID, spent[static_cast<std::size_t>(r)], book.UserID);
    for (int k = 0; k < kPictures; ++k) {
      bytes[0] = static_cast<std::uint8_t>(r * kPictures + k);
      seed.Exec("INSERT INTO receipt_images (id, book_id, receipt_id, position, content_type, byte_size, data) "
                "VALUES ($1, $2, $3, $4, 'image/jpeg', $5, $6)",
                {Uuid::New(), book.ID, receipt, int64_t{k}, static_cast<int64_t>(kPicture),
                 std::span<const std::uint8_t>(bytes)});
    }
  }
  return book;
}

// A server whose member's share of the spool is 1 MB and whose clients are
// never cut for taking nothing, signed in as the book's administrator.
TestServer SmallSpoolServer(const config::Config& cfg, const seed::Book& book,
                            std::optional<std::chrono::milliseconds> shutdown_budget = std::nullopt) {
  api::RunOptions opts;
  if (shutdown_budget) opts.shutdown_budget = *shutdown_budget;
  opts.http_options = [](platform::HTTPServerOptions& o) {
    o.write_timeout = std::chrono::minutes(10);
    o.spool_limit = 8 << 20;
  };
  auto srv = TestServer::Start(cfg, opts);
  srv.SignInAs({book.UserID, book.ID});
  return srv;
}

// No reader's snapshot (nor transaction) is left open on the database.
bool NoSnapshotHeld(seed::Seed& seed, db::Engine engine) {
  if (engine == db::Engine::SQLite) {
    // Its first column is 1 when a reader's snapshot kept the checkpoint from the log's end.
    return seed.Count("PRAGMA wal_checkpoint(TRUNCATE)") == 0;
  }
  return seed.Count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND state LIKE 'idle in transaction%'") == 0;
}

// A backup larger than its household's share of the spool, and one on a
// temporary disk that takes nothing at all, is never refused: what the room
// holds goes first, the rest at its client's pace. Its records are read in
// one snapshot that ends as soon as they are out (here they fit the
// connection's memory); its receipt pictures, most of it, are read by their
// ids as the client takes them, so while a slow client holds the download
// unread no snapshot nor transaction is held and another household is
// served. Once read, it arrives whole, every picture with it, and its
// records as they were before a change made meanwhile.
TYPED_TEST(LargeExportTest, ABackupLargerThanTheSpoolAndItsDiskGoesAtItsClientsPace) {
  seed::Seed seed(this->DB());
  const seed::Book book = PictureBook(seed);
  int renames = 0;
  std::size_t size = 0;
  const auto download = [&](const std::function<void(platform::HTTPServerOptions&)>& options) {
    SCOPED_TRACE(renames);
    api::RunOptions opts;
    opts.http_options = [&](platform::HTTPServerOptions& o) {
      o.write_timeout = std::chrono::minutes(10);
      options(o);
    };
    auto srv = TestServer::Start(TestConfig(*this->tdb_), opts);
    srv.SignInAs({book.UserID, book.ID});
    SlowDownload slow(srv.Port(), srv.SessionCookie());
    const std::string head = slow.Header();
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    ++renames;
    srv.SignIn("another" + std::to_string(renames) + "@example.com");  // another household
    EXPECT_EQ(srv.Get("/api/accounts").status, 200);
    seed.Exec("UPDATE accounts SET name = 'renamed " + std::to_string(renames) + "' WHERE book_id = '" +
              book.ID.String() + "'");
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return NoSnapshotHeld(seed, TypeParam::kEngine); })) << head;
    const std::string body = slow.Body();
    size = body.size();
    EXPECT_EQ(body.find("renamed " + std::to_string(renames)), std::string::npos)
        << "one snapshot, taken before the change";
    const json::value doc = json::parse(body);
    EXPECT_EQ(doc.at("transactions").as_array().size(), kRows);
    const json::array& receipts = doc.at("receipts").as_array();
    ASSERT_EQ(receipts.size(), std::size_t{kReceipts});
    std::set<std::string> seen;
    for (const auto& r : receipts) {
      ASSERT_EQ(r.at("images").as_array().size(), std::size_t{kPictures});
      for (const auto& im : r.at("images").as_array()) {
        const auto data = platform::Base64StdDecode(std::string(im.at("data").as_string()));
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->size(), kPicture);
        seen.insert(data->substr(0, 1));
      }
    }
    EXPECT_EQ(seen.size(), std::size_t{kReceipts * kPictures}) << "every picture once";
  };
  // A member's share (an eighth of the limit) of 1 MB.
  download([](platform::HTTPServerOptions& o) { o.spool_limit = 8 << 20; });
  EXPECT_GT(size, std::size_t{4} << 20);
  download([](platform::HTTPServerOptions& o) { o.spool_dir = "/nonexistent/spool"; });
}

// A stop while such a backup's rest waits for its client that takes
// nothing: once the stop's budget is spent, the download is cut, and its
// request record says so, with what reached the client.
TYPED_TEST(LargeExportTest, AStopCutsABackupWaitingForItsClientWithItsRecord) {
  seed::Seed seed(this->DB());
  const seed::Book book = PictureBook(seed);
  auto srv = SmallSpoolServer(TestConfig(*this->tdb_), book, std::chrono::milliseconds(200));
  SlowDownload slow(srv.Port(), srv.SessionCookie());
  const std::string head = slow.Header();
  ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << "it went whole: " << head;
  EXPECT_NO_THROW(srv.Stop());
  const std::string log = srv.Log();
  const auto at = log.find("route=/api/settings/export status=200 ");
  ASSERT_NE(at, std::string::npos) << "no record of the cut download:\n" << log;
  const std::string record = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(record.find(" cut=true sent="), std::string::npos) << record;
}

// Deletes the book's picture that its backup sends last.
void DeleteTheLastPicture(seed::Seed& seed, const seed::Book& book) {
  seed.Exec("DELETE FROM receipt_images WHERE id IN (SELECT i.id FROM receipt_images i JOIN receipts r ON "
            "r.id = i.receipt_id WHERE r.book_id = '" + book.ID.String() +
            "' ORDER BY r.created_at DESC, r.id DESC, i.position DESC LIMIT 1)");
}

// A picture deleted while a slow client takes the backup's rest, which
// still has that picture to send: the download is cut soon after, while the
// pictures before it go, not once its reader reaches the picture; the log
// says so as a warning, with the request's record of the cut, and no
// internal error.
TYPED_TEST(LargeExportTest, APictureDeletedDuringASlowDownloadCutsItSoon) {
  seed::Seed seed(this->DB());
  const seed::Book book = PictureBook(seed);
  auto srv = SmallSpoolServer(TestConfig(*this->tdb_), book);
  SlowDownload slow(srv.Port(), srv.SessionCookie());
  const std::string head = slow.Header();
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << "it went whole: " << head;
  DeleteTheLastPicture(seed, book);
  const std::size_t taken = slow.TakeSlowlyToTheEnd();
  EXPECT_LT(taken, std::size_t{kReceipts} * kPictures * kPicture * 4 / 3) << "the download is cut";
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return srv.Log().find("route=/api/settings/export status=200 ") != std::string::npos; }));
  const std::string log = srv.Log();
  // Seen while the pictures before it went, not when its reader came to it.
  EXPECT_NE(log.find("backup cut: a receipt picture was deleted while it was being downloaded"), std::string::npos)
      << log;
  EXPECT_NE(log.find("a receipt picture still to be sent was deleted"), std::string::npos) << log;
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
  const auto at = log.find("route=/api/settings/export status=200 ");
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(" cut=true sent="), std::string::npos) << log;
}

// Such a cut ends the connection at once: a client that takes nothing more
// once it is cut sees the record of the cut answer written, and what it then
// reads is no more than the connection's own buffers held, not the rest of
// what the room held for it.
TYPED_TEST(LargeExportTest, ABackupCutForADeletedPictureEndsItsConnectionAtOnce) {
  seed::Seed seed(this->DB());
  const seed::Book book = PictureBook(seed);
  auto srv = SmallSpoolServer(TestConfig(*this->tdb_), book);
  SlowDownload slow(srv.Port(), srv.SessionCookie());
  const std::string head = slow.Header();
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << "it went whole: " << head;
  DeleteTheLastPicture(seed, book);
  const std::string_view cutWord = "backup cut: a receipt picture was deleted while it was being downloaded";
  const std::size_t before = slow.TakeSlowlyUntil([&] { return srv.Log().find(cutWord) != std::string::npos; });
  ASSERT_NE(srv.Log().find(cutWord), std::string::npos) << srv.Log();
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return srv.Log().find("route=/api/settings/export status=200 ") != std::string::npos; }))
      << "the cut waits for its client to take what the room held";
  const std::string log = srv.Log();
  const auto at = log.find("route=/api/settings/export status=200 ");
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(" cut=true sent="), std::string::npos) << log;
  const std::size_t after = slow.TakeSlowlyToTheEnd() - before;
  EXPECT_LT(after, kPicture) << "the rest of what the room held went after the cut";
}

// A backup is read at the database's speed and held whole before it goes,
// whatever its client's pace, when its household's share of the spool
// holds it: while a slow client holds its download unread, the export's
// read transaction has ended (SQLite's write-ahead log can be checkpointed
// whole, PostgreSQL keeps no connection idle in a transaction) and another
// household is served; the download arrives whole, with its length, once
// read.
TYPED_TEST(LargeExportTest, ASlowDownloadHoldsNoSnapshotNorConnection) {
  const platform::Context ctx = platform::Context::Background();
  const ledger::GeneratedBook book =
      ledger::GenerateBook(this->DB(), ctx, ledger::BookShape{.Seed = 3, .Transactions = 2'000, .Years = 2});
  std::size_t size = 0;
  {
    auto measure = this->Serve(book);
    const Reply r = measure.Get("/api/settings/export");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    size = r.body.size();
  }
  seed::Seed seed(this->DB());
  const auto noSnapshotHeld = [&] { return NoSnapshotHeld(seed, TypeParam::kEngine); };
  int renames = 0;
  // A server whose household share (a quarter of the spool) is `share` times the download.
  const auto serve = [&](double share, const std::function<void(TestServer&, SlowDownload&)>& then) {
    api::RunOptions opts;
    opts.http_options = [&](platform::HTTPServerOptions& o) {
      o.spool_limit = static_cast<std::int64_t>(4 * share * static_cast<double>(size));
      o.write_timeout = std::chrono::minutes(10);
    };
    auto srv = TestServer::Start(TestConfig(*this->tdb_), opts);
    srv.SignInAs({book.User, book.Book});
    SlowDownload download(srv.Port(), srv.SessionCookie());
    const std::string head = download.Header();
    ++renames;
    srv.SignIn("another" + std::to_string(renames) + "@example.com");  // another household
    EXPECT_EQ(srv.Get("/api/accounts").status, 200);
    seed.Exec("UPDATE accounts SET name = 'renamed " + std::to_string(renames) + "' WHERE book_id = '" +
              book.Book.String() + "'");
    EXPECT_TRUE(platform::testing::WaitUntil(noSnapshotHeld)) << head;
    then(srv, download);
  };

  serve(2, [&](TestServer&, SlowDownload& slow) {
    ASSERT_NE(slow.Header().find("200 OK"), std::string::npos) << slow.Header();
    const std::string body = slow.Body();
    const json::value doc = json::parse(body);
    EXPECT_EQ(doc.at("transactions").as_array().size(), size_t(book.Transactions));
    EXPECT_EQ(body.find("renamed 1"), std::string::npos) << "one snapshot, taken before the change";
  });
}

}  // namespace
}  // namespace zorv::export_
