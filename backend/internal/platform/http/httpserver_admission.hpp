#pragma once
// The one rule by which the HTTP server (httpserver.hpp) holds the answers
// its clients have not taken yet, whatever their length and whether it is
// known: what waits in spool files never passes the server's bound in all
// nor a quarter of it for one party (a signed-in household, or a client
// address), nor half a household's quarter for one of its members (its
// client address); the last eighth of the bound is for those that hold
// nothing yet (a household's member among them even past its household's
// quarter); and an answer is refused only before its status line, and only
// while room will come: one larger than its room goes at its client's pace.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/http/httpserver_answer.hpp"
#include "internal/platform/http/httpserver_spool.hpp"
#include "internal/platform/http/httpserver_worker_pool.hpp"

namespace zorv::platform::httpserve {

// Where the next piece of an answer went (AnswerRoom::Place).
enum class Placed {
  kMemory,  // in its connection's memory
  kSpool,   // in its connection's spool file
  kBusy,    // nowhere, before the answer's status line: it is answered busy
  kFull,    // nowhere (Keep): the disk takes no more
  kGone,    // nowhere: the answer can go no further (its connection failed)
};

// What an answer's piece needs of its connection to be placed.
struct PieceAsk {
  std::shared_ptr<Spool> spool;
  const std::string& party;
  const std::string& member;  // AnswerFlow::member
  const std::string& spool_dir;
  // Bytes that stay where they lie while the process runs: never copied,
  // never counted.
  bool lasting = false;
  // What of the piece is held in memory when it stays there.
  std::int64_t held = 0;
  // Set for the first piece of an answer (nothing of it handed over yet):
  // the bytes of the answer as far as they are known (all of them when its
  // length is declared, else this piece's).
  std::optional<std::int64_t> first_of;
  // The answer can go no further (its connection failed, its request ended).
  std::function<bool()> gone;
  // Whose thread waits while the client takes bytes (null: none counted).
  WorkerPool* pool = nullptr;
  // A file that cannot be made or written to, told once per answer.
  std::function<void(std::string_view why)> spool_trouble;
};

// The bytes of answers handed over and not yet taken by their clients. The
// rule for each piece (Place):
// - it stays in its connection's memory while that holds at most
//   kAnswerMemory with it (bytes that lie where they are always: they cost
//   nothing more);
// - else it goes to its connection's spool file, when its party's quarter
//   and the bound in all have room for it and the file takes it;
// - else, while nothing of the answer has been handed over, the answer is
//   refused (answered busy in its handler's stead) while room will come:
//   its first piece is judged by all of the answer when its length is
//   known, and one larger than its party may ever hold, or one that a full
//   disk meets, is never refused (trying again would not help it) but
//   goes on as below;
// - else its producer waits, its thread counted as waiting outside the pool
//   (WorkerPool::WaitingOutside), for its client to take bytes, and tries
//   again: a full disk, or a party at its quarter, slows the answer to its
//   client's pace and never cuts it. A piece its handler holds whole in
//   memory stays there once nothing else of its connection's is.
// Only a client that takes nothing for the write timeout ends such a wait
// (its connection is closed, and the answer with it).
class AnswerRoom {
 public:
  // No bound when `total` is 0 or less.
  explicit AnswerRoom(std::int64_t total) : total_(total), each_(std::max<std::int64_t>(total / 4, 1)) {}

  Placed Place(AnswerPiece& p, const PieceAsk& ask);
  // For an answer held whole before it goes (ResponseWriter::HoldWhole):
  // `p` goes to its connection's spool file when its party's quarter and
  // the bound in all have room for it (kSpool), else nowhere (kBusy, or
  // kFull when the file takes no more), and the answer then goes on at its
  // client's pace (Place). It never waits. `first_of` is set for the
  // answer's first piece.
  Placed Keep(AnswerPiece& p, const PieceAsk& ask);
  // The most one party's (or household member's) answers may ever hold in
  // spool files; -1 when there is no bound.
  [[nodiscard]] std::int64_t MostFor(const std::string& member) const {
    if (total_ <= 0) return -1;
    return member.empty() ? each_ : each_ / 2;
  }

  // Holds `held` bytes of `p` in its connection's memory.
  void HoldInMemory(AnswerPiece& p, std::shared_ptr<Spool> spool, std::int64_t held);

  // Room for `n` more bytes of a request body that waits on disk
  // (HTTPServerOptions::body_to_file), counted in its party's share as an
  // answer's are, never in the room kept for those holding nothing: false
  // when they do not fit. Given back with Give (no member).
  bool TakeForBody(const std::string& party, std::int64_t n) { return TryTake(party, {}, n, false); }
  // Spool bytes given back (sent or dropped) by `party`.
  void Give(const std::string& party, const std::string& member, std::int64_t n);
  // Memory of a connection's answers, taken and given back.
  void AddMemory(std::int64_t n);
  void GiveMemory(std::int64_t n);

  // What tests observe: the bytes in spool files and in memory, now and at most.
  struct Counts {
    std::int64_t spooled = 0;
    std::int64_t most_spooled = 0;
    std::int64_t memory = 0;
    std::int64_t most_memory = 0;
  };
  Counts Observe();

 private:
  // Whether `n` more bytes of `party` fit both bounds; TryTake takes them.
  // `opening`: for the first piece of an answer, which may take the room
  // kept for those holding nothing.
  bool FitsLocked(const std::string& party, const std::string& member, std::int64_t n, bool opening) const;
  bool Fits(const std::string& party, const std::string& member, std::int64_t n, bool opening);
  bool TryTake(const std::string& party, const std::string& member, std::int64_t n, bool opening);
  // Writes `p` to its connection's spool file; false when the file takes none of it.
  bool Spill(AnswerPiece& p, const PieceAsk& ask);
  // Room may have been given back: wakes the producers waiting.
  void Changed();
  // Waits until room may have been given back since `seen` (Changes), a moment at most.
  void WaitForChange(std::uint64_t seen);

  const std::int64_t total_;
  const std::int64_t each_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::int64_t> parties_;
  std::unordered_map<std::string, std::int64_t> members_;  // of households' parties
  std::int64_t used_ = 0;
  std::int64_t most_ = 0;
  std::atomic<std::int64_t> memory_{0};
  std::atomic<std::int64_t> most_memory_{0};
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<int> waiting_{0};
};

}  // namespace zorv::platform::httpserve
