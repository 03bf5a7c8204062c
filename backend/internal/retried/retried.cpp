/*
 * Makes a keyed write take effect once, by keeping a row for the key with the request's digest and
 * its answer, committed together with the write. The middleware passes unkeyed or unnamed requests
 * straight on. For the others it digests the body and puts it back, then claims the key inside a
 * held transaction. A won claim runs the route with its answer kept in memory, and a lost one
 * loads the stored answer. Either way the client hears the result only after the hold has ended,
 * so a success is not reported before its commit.
 */
#include "internal/retried/retried.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "db/core/held.hpp"
#include "db/core/tx.hpp"
#include "db/queries/queries.hpp"
#include "db/queries/write_keys_statements.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/storage/run.hpp"

namespace zorv::retried {

namespace dbq = db::queries;
using platform::Context;
using platform::Timestamp;
using platform::Uuid;

// The write_keys statements. Calls made while Once holds its transaction run
// inside it (db::Held).
class Store {
 public:
  virtual ~Store() = default;
  // True when the key is this request's now; false when it was claimed and
  // answered before.
  virtual bool Claim(const Context& ctx, Uuid book, const std::string& key, const db::Bytes& digest) = 0;
  virtual dbq::GetWriteKeyRow Get(const Context& ctx, Uuid book, const std::string& key) = 0;
  // Must be called in the transaction that claimed the key, so that the key, its answer and the
  // write are committed or dropped together.
  virtual void Answer(const Context& ctx, dbq::AnswerWriteKeyParams p) = 0;
  virtual void Prune(const Context& ctx, Uuid book) = 0;
  virtual int64_t Sweep(const Context& ctx) = 0;
};

namespace {

// The cut-off moves with the clock: with kKeepFor at 48 hours, a key from Monday noon is past its
// age after Wednesday noon.
Timestamp keptSince() {
  return Timestamp::Now() - std::chrono::duration_cast<std::chrono::microseconds>(kKeepFor);
}

template <class Queries>
class StoreOf final : public Store {
 public:
  explicit StoreOf(db::Database& database) : q_(Queries::New(database)) {}

  bool Claim(const Context& ctx, Uuid book, const std::string& key, const db::Bytes& digest) override {
    return storage::Run("claim write key", [&] {
             return q_.ClaimWriteKey(ctx, dbq::ClaimWriteKeyParams{book, key, digest, Timestamp::Now()});
           }) == 1;
  }
  dbq::GetWriteKeyRow Get(const Context& ctx, Uuid book, const std::string& key) override {
    return storage::Run("get write key", [&] { return q_.GetWriteKey(ctx, dbq::WriteKeyParams{book, key}); });
  }
  void Answer(const Context& ctx, dbq::AnswerWriteKeyParams p) override {
    storage::Run("keep write answer", [&] { q_.AnswerWriteKey(ctx, p); });
  }
  void Prune(const Context& ctx, Uuid book) override {
    storage::Run("prune write keys", [&] {
      q_.PruneWriteKeys(ctx, dbq::PruneWriteKeysParams{book, keptSince(), kKeepPerHousehold});
    });
  }
  int64_t Sweep(const Context& ctx) override {
    return storage::Run("sweep write keys", [&] { return q_.SweepWriteKeys(ctx, keptSince()); });
  }

 private:
  Queries q_;
};

// The range 0x21 to 0x7e is visible ASCII, so "save-1" passes, while "two words" fails on its
// space, as do control characters and bytes from 0x7f up.
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool isWrite(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// SHA-256 over what makes a request this request: its method, its target and
// its body, each preceded by its length.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  // The length keeps the parts apart: "ab" then "c" is digested as 2:ab1:c, but "a" then "bc" as
  // 1:a2:bc, so two different requests cannot run together into the same input.
  void Part(std::string_view s) {
    const std::string n = std::to_string(s.size()) + ":";
    Bytes(n);
    Bytes(s);
  }
  void Bytes(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  // The buffer starts at the largest size a digest can have and is cut to what was written, 32
  // bytes for SHA-256. Finalizing ends the context, so this is called once, after the last part.
  db::Bytes Sum() {
    db::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A body kept in a file, handed to the route as it came after its digest was taken.
class FileBody final : public platform::BodyReader {
 public:
  explicit FileBody(std::unique_ptr<platform::TextInFile> file) : file_(std::move(file)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    if (!file_) return 0;
    const std::size_t got = file_->ReadAt(at_, buf, n);
    at_ += got;
    return got;
  }
  // The file is handed over only while nothing has been read, since a taker would start again from
  // the beginning. Once it is taken, Read reports the end of the body.
  std::unique_ptr<platform::TextInFile> TakeFile() override { return at_ == 0 ? std::move(file_) : nullptr; }

 private:
  std::unique_ptr<platform::TextInFile> file_;
  std::uint64_t at_ = 0;
};

// Digests the request, leaving its body for the route to read as it came.
db::Bytes digestOf(platform::Request& r) {
  Digest d;
  d.Part(r.method);
  d.Part(r.target);
  if (!r.body) {
    // A missing body is digested like an empty one, as "0:", so the two count as the same request.
    d.Part("");
    return d.Sum();
  }
  if (auto file = r.body->TakeFile()) {
    // Writes the same form as Part, but in pieces, so that a large file need not be held in
    // memory. The same body thus gives the same digest whether it came in a file or not.
    d.Bytes(std::to_string(file->Size()) + ":");
    char buf[65536];
    for (std::uint64_t at = 0; at < file->Size();) {
      const std::size_t n = file->ReadAt(at, buf, sizeof buf);
      // A read that yields nothing before the end would otherwise repeat forever.
      if (n == 0) break;
      d.Bytes(std::string_view(buf, n));
      at += n;
    }
    r.body = std::make_shared<FileBody>(std::move(file));
    return d.Sum();
  }
  std::string body = r.ReadBody();
  d.Part(body);
  r.body = std::make_shared<platform::StringBodyReader>(std::move(body));
  return d.Sum();
}

// The route's answer, held until the write it reports is committed.
class HeldAnswer final : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return header_; }
  // Zero means that no status has been set. The first one set stays, and a Write without one
  // settles on 200.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return body_.size(); }
  // Can take everything back, because nothing has been sent yet.
  bool Discard() override {
    status_ = 0;
    body_.clear();
    for (std::string_view f : platform::kDiscardedFields) header_.Del(f);
    return true;
  }
  // A route that sets no status and writes nothing counts as 200, so its write is committed.
  [[nodiscard]] int Code() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] const std::string& Body() const { return body_; }

  // Sends what the route wrote, as it wrote it.
  void SendTo(platform::ResponseWriter& w) {
    for (const auto& [name, value] : header_.Fields()) w.Header().Add(name, value);
    w.WriteHeader(Code());
    if (!body_.empty()) {
      // The text moves into shared ownership so that it lives as long as the writer needs it.
      // Body() is of no use afterwards, so the answer has to be stored before it is sent.
      auto kept = std::make_shared<std::string>(std::move(body_));
      w.WriteHeld(*kept, kept);
    }
  }

 private:
  platform::Headers header_;
  std::string body_;
  int status_ = 0;
};

db::Bytes bytesOf(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

// Restores the status, content type and body; other headers of the first answer are not stored and
// so do not come back.
void replay(platform::ResponseWriter& w, const dbq::GetWriteKeyRow& kept) {
  if (!kept.ContentType.empty()) w.Header().Set("Content-Type", kept.ContentType);
  w.Header().Set(kReplayedHeader, "true");
  w.WriteHeader(kept.Status);
  if (!kept.Answer.empty()) {
    w.Write(std::string_view(reinterpret_cast<const char*>(kept.Answer.data()), kept.Answer.size()));
  }
}

}  // namespace

Writes::Writes(db::Database& database, std::vector<std::string> routes)
    : db_(database), routes_(routes.begin(), routes.end()), store_(db::MakeRepository<Store, StoreOf, dbq::WriteKeys>(database)) {}

Writes::~Writes() = default;

platform::Middleware Writes::Once() {
  return [this](platform::Handler next) {
    return [this, next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
      // The lookup uses the matched pattern, not the path, so one entry such as "DELETE
      // /api/transactions/{id}" covers every id.
      if (!isWrite(r.method) || !r.headers.Has(kHeader) || !routes_.contains(r.method + " " + r.route_pattern)) {
        return next(w, r);
      }
      serve(next, w, r);
    };
  };
}

void Writes::serve(const platform::Handler& next, platform::ResponseWriter& w, platform::Request& r) {
  const std::string key = r.headers.Get(kHeader);
  if (!validKey(key)) return platform::WriteError(w, 400, ErrBadKey.message);
  const Uuid book = auth::RequireUser(r).BookID;
  // Taken before the transaction opens, so that reading a slow or large body does not hold up
  // other writers.
  const db::Bytes digest = digestOf(r);

  std::optional<dbq::GetWriteKeyRow> kept;
  // Declared outside the block, as is kept, because both are sent after the transaction has ended.
  HeldAnswer answer;
  {
    db::Held held(db_, r.ctx);
    if (!store_->Claim(r.ctx, book, key, digest)) {
      kept = store_->Get(r.ctx, book, key);
    } else {
      store_->Prune(r.ctx, book);
      platform::PausePoint("retried write: claimed");
      // If the route throws, the block is left without a commit, so the claim goes too and the key
      // stays free for a repeat.
      next(answer, r);
      const int status = answer.Code();
      if (status >= 200 && status < 300) {
        store_->Answer(r.ctx, dbq::AnswerWriteKeyParams{book, key, status, answer.Header().Get("Content-Type"),
                                                        bytesOf(answer.Body())});
        held.Commit();
      }
      // Any other answer: the hold ends here and rolls back its claim with
      // whatever the route began.
    }
  }
  if (kept) {
    // The key alone does not earn a replay: the same key with amount -950 in place of -840 has
    // another digest and gets 422.
    if (kept->RequestDigest != digest) return platform::WriteError(w, 422, ErrKeyReused.message);
    return replay(w, *kept);
  }
  answer.SendTo(w);
  sweepNowAndThen(w);
}

int64_t Writes::Sweep(const Context& ctx) { return store_->Sweep(ctx); }

void Writes::sweepNowAndThen(platform::ResponseWriter& w) {
  using std::chrono::duration_cast;
  const int64_t now =
      duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastSweep_.load();
  // Zero means no sweep yet in this process. With last at 7000, a call at 10000 returns, as 3000
  // is under the hour, and one at 10600 goes on.
  if (last != 0 && now - last < 3600) return;
  // Requests that read the same last value race here, and only one of them stores the new time and
  // sweeps.
  if (!lastSweep_.compare_exchange_strong(last, now)) return;
  // Runs once the answer is out, with a background context of its own, so the sweep does not
  // depend on the request's. A failure is only logged, as there is no longer an answer to change.
  w.AfterAnswer([this] {
    try {
      Sweep(Context::Background().WithTimeout(std::chrono::seconds(30)));
    } catch (const std::exception& e) {
      platform::DefaultLogger().Warn("sweep write keys", {{"error", e.what()}});
    }
  });
}

}  // namespace zorv::retried
