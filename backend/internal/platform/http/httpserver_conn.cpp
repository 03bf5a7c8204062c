#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "internal/platform/http/httpserver_conn.hpp"

namespace zorv::platform::httpserve {

namespace {

// The kernel's TCP_INFO record as far as the bytes the peer has
// acknowledged, the bytes received from it and the peer's advertised
// window: the C library's copy of the record stops short of them, and the
// kernel only ever adds fields at its end.
struct TcpInfoCounts {
  tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
  std::uint32_t between[22];  // segment counts to the reordering seen
  std::uint32_t rcv_ooopack;
  std::uint32_t snd_wnd;
};
static_assert(offsetof(TcpInfoCounts, bytes_received) == 128, "the kernel's layout of TCP_INFO");
static_assert(offsetof(TcpInfoCounts, snd_wnd) == 228, "the kernel's layout of TCP_INFO");
constexpr socklen_t kCountsKnown = offsetof(TcpInfoCounts, between);

// Null when the kernel cannot tell. A kernel too old to tell the window
// leaves it 0. fd_mu held.
std::optional<TcpInfoCounts> TcpInfo(int fd) {
  TcpInfoCounts info{};
  socklen_t n = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 || n < kCountsKnown) return std::nullopt;
  if (n < sizeof info) info.snd_wnd = 0;
  return info;
}

// The bytes of the connection that its peer has acknowledged. fd_mu held.
std::optional<std::uint64_t> BytesAcked(int fd) {
  const auto info = TcpInfo(fd);
  if (!info) return std::nullopt;
  return info->bytes_acked;
}

// How long a look at what a client has taken is reused.
constexpr Clock::rep kAckedLookReused =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50)).count();

}  // namespace

Conn::Conn(HTTPServer::Impl* s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
  beast::error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  remote = ec ? std::string("unknown") : FormatRemote(ep);
  if (!ec) {
    const IPAddress peer = PeerAddress(ep.address());
    client = ClientKeyOf(peer, ClientGroup::Host).String();
    const auto& trusted = srv->opts.trusted_proxies;
    if (std::none_of(trusted.begin(), trusted.end(), [&](const IPPrefix& p) { return p.Contains(peer); })) {
      share_key = ClientKeyOf(peer, ClientGroup::Site);
    }
  } else {
    client = remote;
  }
  auto local_ep = stream.socket().local_endpoint(ec);
  if (!ec) local = FormatRemote(local_ep);
  accepted = Clock::now();
  unproven_since = accepted.time_since_epoch().count();
}

Conn::~Conn() {
  // A connection dropped without DoClose (its handler failed) frees its slot.
  if (!closed) srv->OnConnClosed(this);
}

void Conn::Start() {
  if (!srv->tls) return WaitFirstByte();
  tls = std::make_unique<net::ssl::stream<beast::tcp_stream&>>(stream, *srv->tls);
  // The handshake counts against the time allowed for the first header.
  stream.expires_at(accepted + srv->opts.header_timeout);
  tls->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->DoClose();
    self->WaitFirstByte();
  });
}

// A plain answer that ends the connection; bytes the client still sends
// are drained for a moment so the answer is not lost to a reset. The busy
// answer (503) tells the client when to ask again.
void Conn::WriteRawAndClose(int status) {
  std::string line = std::to_string(status) + " " + httpread::RefusalReason(status);
  auto data = std::make_shared<std::string>("HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                                            (status == 503 ? "Retry-After: 1\r\n" : "") +
                                            "Connection: close\r\nContent-Length: " + std::to_string(line.size() + 1) +
                                            "\r\n\r\n" + line + "\n");
  stream.expires_after(std::chrono::seconds(5));
  Io([&](auto& s) {
    net::async_write(s, net::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, std::size_t n) {
      self->wrote += n;
      if (ec) return self->DoClose();
      self->LingerClose();
    });
  });
}

void Conn::AfterResponse(bool keep) {
  if (req_ctx) {
    req_ctx->Cancel();
    req_ctx.reset();
  }
  if (watching && !closed) {
    beast::error_code ec;
    stream.socket().cancel(ec);  // ends the hang-up watch
  }
  watching = false;
  // Request bytes may still be on their way (a body that was never read):
  // closing now would reset the connection and could destroy the answer
  // before the client reads it. Close our side first and drain a while.
  if (force_close) return LingerClose();
  if (!keep || srv->shutting_down) return DoClose();
  spool->Close();  // its answer is out: the file goes until another answer needs one
  first = false;
  parser.reset();
  WaitFirstByte();
}

// Half-closes the connection after the answer, then discards what the
// client still sends until it closes, a limit or a short deadline.
void Conn::LingerClose() {
  {
    std::lock_guard lock(fd_mu);
    // A failed answer hands its connection back twice (at the failure and
    // when its end is dropped): one drain only.
    if (closed || lingering) return;
    lingering = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  stream.expires_after(kLingerTime);
  Drain(0);
}

void Conn::Drain(std::size_t drained) {
  auto chunk = std::make_shared<std::array<char, 16384>>();
  Io([&](auto& s) {
    s.async_read_some(net::buffer(*chunk),
                      [self = shared_from_this(), chunk, drained](beast::error_code ec, std::size_t n) {
                        if (ec || drained + n > kLingerBytes) return self->DoClose();
                        self->Drain(drained + n);
                      });
  });
}

void Conn::DoClose() {
  {
    std::lock_guard lock(fd_mu);
    if (closed) return;
    unacked_at_close = UnackedLocked();
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }
  DropAnswers();
  srv->OnConnClosed(this);
}

void Conn::CutShort() {
  if (writing_since != 0) {
    std::lock_guard lock(fd_mu);
    beast::error_code ignored;
    if (!closed) stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
  }
  DoClose();
}

void Conn::CutNow() {
  {
    std::lock_guard lock(fd_mu);
    beast::error_code ignored;
    if (!closed) stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
  }
  DoClose();
}

std::optional<std::uint64_t> Conn::Acked() {
  std::lock_guard lock(fd_mu);
  if (closed) return std::nullopt;
  return BytesAcked(stream.socket().native_handle());
}

std::uint64_t Conn::Unacked() {
  std::lock_guard lock(fd_mu);
  return UnackedLocked();
}

// What the kernel still holds (SIOCOUTQ: unsent, or sent and not
// acknowledged), or, over plain TCP where more was written than the peer
// has acknowledged, that: a connection reset empties the kernel's queue,
// not the count of what the peer acknowledged. Over TLS the kernel counts
// the sealed bytes, more than those written here. fd_mu held.
std::uint64_t Conn::UnackedLocked() {
  if (closed) return unacked_at_close;
  const int fd = stream.socket().native_handle();
  std::uint64_t unacked = 0;
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0) unacked = static_cast<std::uint64_t>(n);
  if (!tls) {
    const std::uint64_t all = wrote;
    const auto acked = BytesAcked(fd);
    // Without the kernel's count, nothing is known to have arrived.
    unacked = std::max(unacked, acked ? all - std::min(all, *acked) : all);
  }
  return unacked;
}

bool Conn::HasBytesWaiting() {
  std::unique_lock lock(fd_mu, std::try_to_lock);
  if (!lock.owns_lock() || closed) return true;
  const int fd = stream.socket().native_handle();
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n > 0) return true;
  // Bytes already taken from the socket whose read has not yet been seen
  // through (its completion waits its turn on the I/O thread). Over TLS the
  // kernel counts records, not what they carry: the socket alone tells.
  if (tls) return false;
  const auto info = TcpInfo(fd);
  return !info || info->bytes_received > read_total;
}

std::optional<AnswerPiece::SentFrom> Conn::LookBeforeSend() {
  const auto info = TcpInfo(stream.socket().native_handle());
  if (!info) return std::nullopt;
  return AnswerPiece::SentFrom{info->bytes_acked, info->snd_wnd};
}

void Conn::BeginWriteWait(const std::optional<AnswerPiece::SentFrom>& from) {
  std::optional<TcpInfoCounts> info;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  write_acked.reset();
  {
    std::lock_guard lock(fd_mu);
    if (closed) return;
    info = TcpInfo(stream.socket().native_handle());
    // Without the kernel's count the wait cannot be judged: it never makes room.
    if (!info) return;
    SendPace pace;
    pace.Begin(now, std::chrono::duration_cast<Clock::duration>(srv->opts.send_rate_grace));
    paid_until = pace.paid_until;
    pace_counted = 0;
  }
  // What the client took while the answer's first bytes went straight to
  // the socket is taken in this wait, and the window it advertised then
  // is what its side could take at once.
  acked_base = from ? from->acked : info->bytes_acked;
  acked_fill = from ? from->window : info->snd_wnd;
  acked_window = acked_fill.load();
  acked_seen = info->bytes_acked;
  acked_seen_at = 0;
  write_acked = info->bytes_acked;
  writing_since = now;
}

std::optional<Conn::Pace> Conn::AnswerPace(Clock::rep now, bool fresh) {
  if (writing_since == 0) return std::nullopt;
  const std::uint64_t base = acked_base;
  if (!fresh && now - acked_seen_at.load() < kAckedLookReused) {
    const std::uint64_t taken = acked_seen - std::min(base, acked_seen.load());
    return Pace{taken, srv->opts.min_send_rate > 0 && paid_until < now, taken - std::min(taken, acked_fill.load())};
  }
  std::unique_lock lock(fd_mu, std::try_to_lock);
  if (!lock.owns_lock() || closed || writing_since == 0) return std::nullopt;
  const auto info = TcpInfo(stream.socket().native_handle());
  if (!info) return std::nullopt;
  const std::uint64_t acked = info->bytes_acked;
  acked_seen = acked;
  acked_seen_at = now;
  const std::uint64_t taken = acked - std::min(base, acked);
  acked_fill = FirstFill(acked_fill, acked_window, taken, info->snd_wnd, writing_since, now);
  SendPace pace{paid_until, pace_counted};
  const bool behind = pace.Behind(taken, acked_fill, now, srv->opts.min_send_rate);
  paid_until = pace.paid_until;
  pace_counted = pace.counted;
  return Pace{taken, behind, taken - std::min(taken, acked_fill.load())};
}

}  // namespace zorv::platform::httpserve
