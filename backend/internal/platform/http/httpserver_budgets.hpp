#pragma once
// The memory budgets of request bodies in the HTTP server (httpserver.hpp).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/httpserver_spool.hpp"

namespace zorv::platform::httpserve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The first bytes of every body that the body budget does not count, so
// that ordinary requests never meet it; the budget is taken in steps of the
// same size.
inline constexpr std::int64_t kUncountedBodyBytes = 64 * 1024;

// The memory that request bodies hold, being read or being handled, beyond
// the first kUncountedBodyBytes of each: a server-wide limit, so that many
// clients sending large bodies at once (before any handler has looked at
// them) cannot exhaust the process's memory.
//
// A budget with a parent is a share of it: what it takes, it takes from the
// parent too (the bodies that no session check admitted share one).
class BodyBudget {
 public:
  explicit BodyBudget(std::int64_t limit, BodyBudget* parent = nullptr) : limit_(limit), parent_(parent) {}
  bool TryTake(std::int64_t n) {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (parent_ != nullptr && !parent_->TryTake(n)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give(std::int64_t n) {
    if (parent_ != nullptr) parent_->Give(n);
    used_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  const std::int64_t limit_;
  BodyBudget* const parent_;
  std::atomic<std::int64_t> used_{0};
};

// What one body has taken from the budget; given back when it goes. No
// budget (a null one) covers everything.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), taken_(std::exchange(o.taken_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::exchange(o.budget_, nullptr);
      taken_ = std::exchange(o.taken_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Makes sure a body of `size` bytes is paid for; false when the budget
  // cannot take the rest.
  bool Cover(std::uint64_t size) {
    const auto counted = static_cast<std::int64_t>(size) - kUncountedBodyBytes;
    if (budget_ == nullptr || counted <= taken_) return true;
    const std::int64_t step = (counted - taken_ + kUncountedBodyBytes - 1) / kUncountedBodyBytes * kUncountedBodyBytes;
    if (!budget_->TryTake(step)) return false;
    taken_ += step;
    return true;
  }

 private:
  void Release() {
    if (budget_ != nullptr && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
  }
  BodyBudget* budget_ = nullptr;
  std::int64_t taken_ = 0;
};
class AnswerRoom;

// What a body that waits on disk (HTTPServerOptions::body_to_file) holds of
// the server's room for the files waiting there: its bytes count in its
// party's share as the bytes of the answers waiting for their clients do
// (AnswerRoom), taken for the whole of its declared length at once, else a
// step at a time as they arrive, and given back when its file goes; one
// that does not fit while its party's other files hold the share is refused
// as busy, and one larger than the share can ever hold is bounded by its
// disk alone. It never leaves its disk with less than a sixteenth of it free
// (256 MB at most) for the rest of the server. A body refused says why in
// Refusal(), the failure its request's body reads throw.
class BodyRoom {
 public:
  BodyRoom() = default;
  // The file's party (as the answers' share names it) and directory.
  BodyRoom(AnswerRoom* room, std::string party, std::string dir)
      : room_(room), party_(std::move(party)), dir_(std::move(dir)) {}
  BodyRoom(BodyRoom&& o) noexcept
      : room_(std::exchange(o.room_, nullptr)),
        party_(std::move(o.party_)),
        dir_(std::move(o.dir_)),
        taken_(std::exchange(o.taken_, 0)),
        beyond_share_(o.beyond_share_),
        next_look_(o.next_look_),
        refusal_(std::exchange(o.refusal_, std::nullopt)) {}
  BodyRoom& operator=(BodyRoom&& o) noexcept {
    if (this != &o) {
      Release();
      room_ = std::exchange(o.room_, nullptr);
      party_ = std::move(o.party_);
      dir_ = std::move(o.dir_);
      taken_ = std::exchange(o.taken_, 0);
      beyond_share_ = o.beyond_share_;
      next_look_ = o.next_look_;
      refusal_ = std::exchange(o.refusal_, std::nullopt);
    }
    return *this;
  }
  ~BodyRoom() { Release(); }

  // Makes sure the body's first `size` bytes, of `declared` in all (0: not
  // declared), have their room; false, with Refusal() set, when they do not.
  bool Cover(std::uint64_t size, std::uint64_t declared);
  // The file took no more: the disk is full.
  void DiskFull();
  [[nodiscard]] const std::optional<platform::Error>& Refusal() const { return refusal_; }

 private:
  bool Refuse(platform::Error why);
  void Release();
  AnswerRoom* room_ = nullptr;
  std::string party_;
  std::string dir_;
  std::int64_t taken_ = 0;
  bool beyond_share_ = false;    // larger than its party's share can ever hold
  std::uint64_t next_look_ = 0;  // the size at which the disk's free room is looked at again
  std::optional<platform::Error> refusal_;
};

// The read failure of a body that the budget cannot take.
inline beast::error_code BudgetExhausted() {
  return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

// A request body read whole into memory, paid for from the body budget as
// it grows. Memory is taken as bytes arrive, never ahead for a declared
// length that may never come. A body of a declared length that outgrows the
// first bytes gets room for that length at once, so that it is never copied
// to a larger block as it grows (for a moment the old block and the new one
// would both be held): the room is address space only, its pages become
// memory as the bytes are written into them.
//
// A body given a file directory (`file_dir`) before it is read goes to an
// unlinked temporary file there instead, costing disk, not memory: the
// budget does not count it, and a file that takes no more (a full disk)
// fails the read as the budget would.
struct BudgetedBody {
  // An open file descriptor, closed with its holder.
  struct fileHold {
    int fd = -1;
    fileHold() = default;
    fileHold(fileHold&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    fileHold& operator=(fileHold&& o) noexcept {
      if (this != &o) {
        reset();
        fd = std::exchange(o.fd, -1);
      }
      return *this;
    }
    ~fileHold() { reset(); }
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  struct value_type {
    std::string data;
    BodyCharge charge;
    std::string file_dir;  // set before reading: the body goes to a file there
    fileHold file;
    std::uint64_t file_size = 0;
    BodyRoom room;  // the file's room on its disk
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) {
        length_ = static_cast<std::size_t>(*length);
        body_.data.reserve(std::min<std::size_t>(length_, kUncountedBodyBytes));
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      if (!body_.file_dir.empty()) return putInFile(buffers, ec);
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t had = body_.data.size();
      if (!body_.charge.Cover(had + n)) {
        ec = BudgetExhausted();
        return 0;
      }
      if (had + n > body_.data.capacity() && had + n <= length_) body_.data.reserve(length_);
      body_.data.resize(had + n);
      ec = {};
      return net::buffer_copy(net::buffer(body_.data.data() + had, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    template <class ConstBufferSequence>
    std::size_t putInFile(const ConstBufferSequence& buffers, beast::error_code& ec) {
      if (body_.file.fd < 0) body_.file.fd = OpenSpoolFile(body_.file_dir);
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        const std::string_view part(static_cast<const char*>(it->data()), it->size());
        if (!body_.room.Cover(body_.file_size + part.size(), length_)) {
          ec = BudgetExhausted();
          return 0;
        }
        if (body_.file.fd < 0 || !WriteAllAt(body_.file.fd, {part, {}, {}}, body_.file_size)) {
          if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) body_.room.DiskFull();
          ec = BudgetExhausted();
          return 0;
        }
        body_.file_size += part.size();
        n += part.size();
      }
      ec = {};
      return n;
    }
    value_type& body_;
    std::size_t length_ = 0;  // the declared length; 0 when none was declared
  };
};

// A body kept in a file, handed to the handler: read from the file, or the
// file handed over whole (TakeFile).
class FileBody : public platform::BodyReader {
 public:
  explicit FileBody(BudgetedBody::value_type&& body)
      : file_(std::make_unique<platform::TextInFile>(std::exchange(body.file.fd, -1), body.file_size,
                                                     std::make_shared<BodyRoom>(std::move(body.room)))) {}
  std::size_t Read(char* buf, std::size_t n) override {
    if (!file_) return 0;
    const std::size_t k = file_->ReadAt(at_, buf, n);
    at_ += k;
    return k;
  }
  std::unique_ptr<platform::TextInFile> TakeFile() override {
    if (!file_ || at_ != 0) return nullptr;
    return std::move(file_);
  }

 private:
  std::unique_ptr<platform::TextInFile> file_;
  std::uint64_t at_ = 0;
};

// A body handed to the handler; its memory stays charged until the request goes.
class HeldBody : public platform::StringBodyReader {
 public:
  explicit HeldBody(BudgetedBody::value_type&& body)
      : platform::StringBodyReader(std::move(body.data)), charge_(std::move(body.charge)) {}

 private:
  BodyCharge charge_;
};

}  // namespace zorv::platform::httpserve
