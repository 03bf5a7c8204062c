#pragma once
// An answer on its way to its client (httpserver.hpp): its pieces, handed
// from its writer on a handler thread to its connection's I/O thread.

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/http/httpserver_spool.hpp"

namespace zorv::platform::httpserve {

namespace net = boost::asio;

class AnswerRoom;

// One answer on its way: what its writer (on a handler thread) and the
// connection's I/O thread share.
struct AnswerFlow {
  std::string party;
  // Within a household's party, its member's (the client address): empty for an address's own party.
  std::string member;
  std::atomic<bool> failed{false};  // the connection can take no more of it
  std::uint64_t sent = 0;           // body bytes the socket has taken (I/O thread)
  // Its client's place among the requests it has at once
  // (WorkerPool::Place), given back once the answer is out or dropped.
  std::shared_ptr<void> place;
};

// A piece of an answer for the I/O thread to write: bytes of its own (a
// header, a chunk's size line), then bytes held by `keep` (or lasting ones
// when `keep` is null), then a fixed tail; or the same bytes written to the
// connection's spool file, `size` of them from `file_at`. Of its bytes,
// those from `body_from` to `body_to` are the answer's body. It holds
// `memory` bytes of its connection's memory and `spooled` bytes of its
// party's spool until they are written or dropped. The last piece of an
// answer carries `done`, run once the pieces before it are out (true) or
// could not go (false).
struct AnswerPiece {
  std::string head;
  std::string_view data;
  std::shared_ptr<const void> keep;
  std::string_view tail;
  std::int64_t file_at = -1;  // -1: in memory
  std::uint64_t size = 0;
  std::uint64_t body_from = 0;
  std::uint64_t body_to = 0;
  std::uint64_t written = 0;  // I/O thread
  std::uint64_t punched = 0;  // of the spool file's bytes, those given back to the file system (I/O thread)
  std::shared_ptr<AnswerFlow> flow;
  std::shared_ptr<Spool> spool;
  AnswerRoom* budget = nullptr;
  std::int64_t memory = 0;
  std::int64_t spooled = 0;
  std::function<void(bool ok)> done;
  // What its client had acknowledged of the connection's bytes, and the
  // window it advertised, before its answer's first bytes went straight to
  // the socket: the wait for the client that begins with this piece counts
  // what it took of those bytes too.
  struct SentFrom {
    std::uint64_t acked = 0;
    std::uint64_t window = 0;
  };
  std::optional<SentFrom> sent_from;

  AnswerPiece() = default;
  AnswerPiece(AnswerPiece&& o) noexcept
      : head(std::move(o.head)),
        data(o.data),
        keep(std::move(o.keep)),
        tail(o.tail),
        file_at(std::exchange(o.file_at, -1)),
        size(std::exchange(o.size, 0)),
        body_from(o.body_from),
        body_to(o.body_to),
        written(o.written),
        punched(o.punched),
        flow(std::move(o.flow)),
        spool(std::move(o.spool)),
        budget(o.budget),
        memory(std::exchange(o.memory, 0)),
        spooled(std::exchange(o.spooled, 0)),
        done(std::exchange(o.done, nullptr)),
        sent_from(o.sent_from) {}
  AnswerPiece& operator=(AnswerPiece&&) = delete;
  ~AnswerPiece() { Release(); }

  // An answer's end: nothing to write.
  [[nodiscard]] bool End() const { return size == 0; }
  // Its bytes in memory from `written` on.
  [[nodiscard]] std::array<net::const_buffer, 3> Rest() const;
  // Counts `n` more bytes written: the body's among them go to flow->sent.
  void Wrote(std::size_t n);
  // Gives the spool file's bytes of it before `upto` back to the file
  // system, and then to its party's share.
  void FreeFile(std::uint64_t upto);
  // Gives back what it holds (memory, spool), written or not.
  void Release();
};

}  // namespace zorv::platform::httpserve
