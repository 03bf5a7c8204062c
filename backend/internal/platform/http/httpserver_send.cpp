#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/platform/http/httpserver_conn.hpp"

// Sending answers: the pieces their writers hand over go out on the
// connection's I/O thread as fast as its client takes them.

namespace zorv::platform::httpserve {

std::array<net::const_buffer, 3> AnswerPiece::Rest() const {
  std::array<net::const_buffer, 3> out{};
  std::uint64_t skip = written;
  std::size_t i = 0;
  for (const std::string_view part : {std::string_view(head), data, tail}) {
    if (skip >= part.size()) {
      skip -= part.size();
    } else {
      out[i++] = net::buffer(part.data() + skip, part.size() - skip);
      skip = 0;
    }
  }
  return out;
}

void AnswerPiece::Wrote(std::size_t n) {
  const std::uint64_t from = std::max(written, body_from);
  written += n;
  const std::uint64_t to = std::min(written, body_to);
  if (to > from) flow->sent += to - from;
}

void AnswerPiece::FreeFile(std::uint64_t upto) {
  if (file_at < 0 || upto <= punched) return;
  if (spool && spool->fd >= 0) {
    // What is given back must have left the disk first: the bound counts
    // the bytes that are there, however fast clients leave.
    ::fallocate(spool->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file_at + punched),
                static_cast<off_t>(upto - punched));
  }
  const auto gone = std::min<std::int64_t>(spooled, static_cast<std::int64_t>(upto - punched));
  punched = upto;
  if (gone > 0) {
    spooled -= gone;
    budget->Give(flow->party, flow->member, gone);
  }
}

void AnswerPiece::Release() {
  if (memory > 0) {
    spool->memory -= memory;
    budget->GiveMemory(std::exchange(memory, 0));
  }
  if (spooled > 0) {
    FreeFile(size);
    if (spooled > 0) budget->Give(flow->party, flow->member, std::exchange(spooled, 0));
  }
}

void Conn::QueueAnswer(AnswerPiece p) {
  out.push_back(std::move(p));
  // A closed connection drops what it is handed at once, even while its
  // last write has yet to come back: an answer's end holds the connection,
  // and left waiting for a write that never comes back (its I/O thread
  // stopped), it would keep it alive for good.
  if (closed) return DropAnswers();
  if (!out_busy) WriteNextPiece();
}

void Conn::WriteNextPiece() {
  if (closed) return DropAnswers();
  if (!current) {
    while (!out.empty() && out.front().End()) {
      // The end of an answer: everything before it is out.
      auto done = std::exchange(out.front().done, nullptr);
      const bool whole = !out.front().flow || !out.front().flow->failed;
      out.pop_front();
      answer_began = {};
      if (done) done(whole);
      if (closed) return DropAnswers();
    }
    if (out.empty()) {
      // Everything handed over is out: the client is waited on no more.
      EndWriteWait();
      return DropReadBuffer();
    }
    current = std::make_shared<AnswerPiece>(std::move(out.front()));
    out.pop_front();
    read_len = 0;
    if (answer_began == Clock::time_point{}) answer_began = Clock::now();
  }
  auto piece = current;
  std::array<net::const_buffer, 3> bufs{};
  if (piece->file_at < 0) {
    bufs = piece->Rest();
  } else {
    if (piece->written < read_from || piece->written >= read_from + read_len) {
      if (!read_buf) {
        read_buf = std::make_shared<std::vector<char>>(kSpoolRead);
        spool->memory += static_cast<std::int64_t>(kSpoolRead);
        srv->answer_room->AddMemory(static_cast<std::int64_t>(kSpoolRead));
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolRead, piece->size - piece->written));
      ssize_t n = 0;
      do {
        n = ::pread(spool->fd, read_buf->data(), want, static_cast<off_t>(piece->file_at + piece->written));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        srv->Log("http answer spool", n < 0 ? "cannot read back: " + std::string(std::strerror(errno)) : "cannot read back: too short");
        piece->flow->failed = true;
        DropAnswers();
        return AfterResponse(false);
      }
      read_from = piece->written;
      read_len = static_cast<std::size_t>(n);
    }
    const std::size_t at = piece->written - read_from;
    bufs[0] = net::buffer(read_buf->data() + at, read_len - at);
  }
  out_busy = true;
  stream.expires_never();
  // One wait for the client lasts while answers keep it busy: what it
  // takes counts for all of them.
  if (writing_since == 0) BeginWriteWait(piece->sent_from);
  const std::uint64_t round = ++write_round;
  if (srv->opts.write_timeout.count() > 0 || srv->opts.answer_time_limit.count() > 0) {
    if (!write_timer) write_timer.emplace(stream.get_executor());
    // The write before this one went: the client took something.
    write_progress = Clock::now();
    WatchWrite(round);
  }
  Io([&](auto& s) {
    s.async_write_some(bufs, [self = shared_from_this(), piece, held = read_buf](beast::error_code ec, std::size_t n) {
      self->out_busy = false;
      if (self->write_timer) self->write_timer->cancel();
      self->wrote += n;
      piece->Wrote(n);
      if (ec) {
        piece->flow->failed = true;
        self->DropAnswers();
        // The answer cannot go on: nothing more is read from this connection.
        return self->AfterResponse(false);
      }
      // What has been sent no longer needs the disk: it goes back to the
      // file system, and then to its party's share (what is counted is
      // what is on the disk, but for the part of a block at each end).
      if (piece->file_at >= 0) piece->FreeFile(piece->written);
      if (piece->written == piece->size && self->current == piece) {
        piece->Release();
        self->current.reset();
      }
      self->WriteNextPiece();
    });
  });
}

// The client has the write timeout to take some of the bytes: only time in
// which it takes nothing at all counts. A write can wait far longer than
// that on a client that keeps taking bytes, since the kernel takes more only
// once a good part of what it holds is out (a third of its send buffer,
// which grows to megabytes): what the client acknowledged tells, looked at a
// few times within the timeout. The count it is compared with was seen no
// later than the write began, so a client is never cut sooner than the
// timeout after the last byte it took.
void Conn::WatchWrite(std::uint64_t round) {
  const auto limit = srv->opts.write_timeout;
  const auto whole = srv->opts.answer_time_limit;
  const auto now = Clock::now();
  Clock::duration wait = Clock::duration::max();
  if (limit.count() > 0) wait = std::clamp<Clock::duration>(write_progress + limit - now, Clock::duration::zero(), limit / 4);
  if (whole.count() > 0) wait = std::clamp<Clock::duration>(answer_began + whole - now, Clock::duration::zero(), wait);
  write_timer->expires_after(wait);
  write_timer->async_wait([weak = weak_from_this(), round](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->write_round != round || !self->out_busy) return;
    const auto now = Clock::now();
    if (const auto acked = self->Acked(); acked && self->write_acked && *acked > *self->write_acked) {
      self->write_acked = acked;
      self->write_progress = now;
    }
    const auto& o = self->srv->opts;
    if (o.write_timeout.count() > 0 && now - self->write_progress >= o.write_timeout) return self->CutShort();
    // However it keeps taking bytes, an answer holds its connection (and
    // what waits for it) no longer than the answer time limit.
    if (o.answer_time_limit.count() > 0 && now - self->answer_began >= o.answer_time_limit) return self->CutShort();
    self->WatchWrite(round);
  });
}

void Conn::DropReadBuffer() {
  if (!read_buf) return;
  read_buf.reset();
  read_len = 0;
  spool->memory -= static_cast<std::int64_t>(kSpoolRead);
  srv->answer_room->GiveMemory(static_cast<std::int64_t>(kSpoolRead));
}

void Conn::DropAnswers() {
  auto piece = std::exchange(current, nullptr);
  auto dropped = std::exchange(out, {});
  if (piece) piece->flow->failed = true;
  for (auto& p : dropped) {
    if (p.flow) p.flow->failed = true;
  }
  if (piece) piece->Release();
  EndWriteWait();
  for (auto& p : dropped) {
    p.Release();
    if (auto done = std::exchange(p.done, nullptr)) done(false);
  }
  DropReadBuffer();
}

}  // namespace zorv::platform::httpserve

namespace zorv::platform {

HTTPServer::AnswerCounts HTTPServer::ObserveAnswers() const {
  const auto c = impl_->answer_room->Observe();
  return {c.spooled, c.most_spooled, c.memory, c.most_memory};
}

}  // namespace zorv::platform
