// The compressing stage of the /api answers (CompressJSON).
#include <zlib.h>

#include <array>
#include <string>

#include "internal/platform/http/middleware.hpp"

namespace zorv::platform {

namespace {

// A media type of JSON: application/json, or a +json one.
bool IsJSONType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (EqualFoldASCII(type, "application/json")) return true;
  return type.size() > 5 && EqualFoldASCII(type.substr(type.size() - 5), "+json");
}

// Adds "Accept-Encoding" to the answer's Vary, once.
void VaryOnEncoding(Headers& h) {
  std::string vary = h.Get("Vary");
  std::string_view rest = vary;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || EqualFoldASCII(item, "Accept-Encoding")) return;
  }
  h.Set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
}

// Passes the answer on to the writer it wraps, gzip-compressed when it is
// JSON of kGzipFrom bytes or more (or streamed: flushed before its end) and
// its client takes gzip. The first bytes are held until that is known; from
// then on every piece is compressed as it comes and handed on at once, so
// the stage adds no wait of its own: what the writer it wraps does with a
// piece (stream it, hold it for a slow client within its bound) is what it
// would do with the plain one. A flush of the answer flushes the compressor
// too, so a streamed answer's pieces reach the client as they did.
class GzipWriter : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& inner, bool accepted, bool head) : inner_(inner), accepted_(accepted), head_(head) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override { EndStream(); }

  Headers& Header() override { return inner_.Header(); }
  // The status goes on with the header once the coding is settled: the
  // header is the writer's to send with it.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    if (mode_ != Mode::kUndecided) inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override { Take(data, [&](std::string_view d) { inner_.Write(d); }); }
  void WriteLasting(std::string_view data) override {
    Take(data, [&](std::string_view d) { inner_.WriteLasting(d); });
  }
  void WriteHeld(std::string_view data, std::shared_ptr<const void> keep) override {
    Take(data, [&](std::string_view d) { inner_.WriteHeld(d, std::move(keep)); });
  }
  void Flush() override {
    if (mode_ == Mode::kUndecided) Decide(true);
    if (mode_ == Mode::kGzip) Deflate({}, Z_SYNC_FLUSH);
    inner_.Flush();
  }
  // An answer held whole (a book's export) goes as it is: it waits in the
  // spool as its handler writes it, measured against its household's share
  // by those bytes and sent with their length, and it is read while its
  // snapshot is held, which compressing on the way would keep open longer.
  void HoldWhole() override {
    if (mode_ == Mode::kUndecided && held_.empty()) {
      mode_ = Mode::kPlain;
      if (status_ != 0) inner_.WriteHeader(status_);
    }
    inner_.HoldWhole();
  }
  [[nodiscard]] int Status() const override { return status_; }
  [[nodiscard]] std::uint64_t BytesWritten() const override { return bytes_; }
  [[nodiscard]] bool HeadersSent() const override { return inner_.HeadersSent(); }
  bool Discard() override {
    if (!inner_.Discard()) return false;
    EndStream();
    mode_ = Mode::kUndecided;
    held_.clear();
    status_ = 0;
    bytes_ = 0;
    return true;
  }
  ResponseWriter* Unwrap() override { return &inner_; }

  // The handler is done: what is held goes on, and the compressed stream ends.
  void Finish() {
    if (mode_ == Mode::kUndecided) Decide(false);
    if (mode_ == Mode::kGzip) Deflate({}, Z_FINISH);
  }

 private:
  enum class Mode { kUndecided, kPlain, kGzip };

  template <class Pass>
  void Take(std::string_view data, Pass&& pass) {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    if (mode_ == Mode::kUndecided) {
      if (held_.size() + data.size() < kGzipFrom) return void(held_.append(data));
      Decide(true);
    }
    if (mode_ == Mode::kGzip) return Deflate(data, Z_NO_FLUSH);
    pass(data);
  }

  // Settles how the answer goes, once its type and size tell: `large` when
  // it reached kGzipFrom bytes or is streamed.
  void Decide(bool large) {
    Headers& h = inner_.Header();
    const int status = status_ == 0 ? 200 : status_;
    const bool has_body = !head_ && status >= 200 && status != 204 && status != 206 && status != 304;
    // A tag names these very bytes, and a coding chosen by the handler is its own.
    const bool compressible = large && has_body && IsJSONType(h.Get("Content-Type")) && !h.Has("Content-Encoding") &&
                              !h.Has("ETag") && !h.Has("Content-Range");
    if (compressible) VaryOnEncoding(h);
    std::string held = std::move(held_);
    held_.clear();
    if (compressible && accepted_ && StartStream()) {
      mode_ = Mode::kGzip;
      h.Del("Content-Length");
      h.Set("Content-Encoding", "gzip");
      inner_.WriteHeader(status);
      Deflate(held, Z_NO_FLUSH);
      return;
    }
    mode_ = Mode::kPlain;
    inner_.WriteHeader(status);
    if (!held.empty()) inner_.Write(held);
  }

  bool StartStream() {
    // 15 + 16: the largest window, in a gzip wrapper.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    open_ = true;
    return true;
  }

  void EndStream() {
    if (open_) deflateEnd(&z_);
    open_ = false;
    z_ = z_stream{};
  }

  // Compresses `data` and hands on what the compressor gives out; a flush
  // (Z_SYNC_FLUSH, Z_FINISH) hands on everything written so far.
  void Deflate(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> out;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z_, flush);
      const std::size_t n = out.size() - z_.avail_out;
      if (n > 0) inner_.Write(std::string_view(out.data(), n));
      // A full buffer may have more behind it; Z_BUF_ERROR is "nothing to do".
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || z_.avail_out != 0) break;
    }
  }

  static constexpr std::size_t kGzipFrom = 1024;

  ResponseWriter& inner_;
  const bool accepted_;
  const bool head_;
  Mode mode_ = Mode::kUndecided;
  int status_ = 0;
  std::string held_;
  std::uint64_t bytes_ = 0;
  z_stream z_{};
  bool open_ = false;
};

}  // namespace

Handler CompressJSON(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    GzipWriter gz(w, AcceptsEncoding(r, "gzip"), r.method == "HEAD");
    next(gz, r);
    gz.Finish();
  };
}

}  // namespace zorv::platform
