#pragma once
// A text read a piece at a time from where one wants, in memory or in a file:
// a document too large to hold (a book's backup, tens or hundreds of
// megabytes) is walked and decoded a piece at a time (json_scan.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::platform {

class TextSource {
 public:
  virtual ~TextSource() = default;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  // Copies up to `n` bytes from `at` into `buf` (at least one before the
  // text's end, none at it). Throws platform::Error when the text cannot be read.
  virtual std::size_t ReadAt(std::uint64_t at, char* buf, std::size_t n) const = 0;
};

// A text held elsewhere in memory, which must outlive this view.
class TextView final : public TextSource {
 public:
  explicit TextView(std::string_view text) : text_(text) {}
  [[nodiscard]] std::uint64_t Size() const override { return text_.size(); }
  std::size_t ReadAt(std::uint64_t at, char* buf, std::size_t n) const override;

 private:
  std::string_view text_;
};

// A text held in memory by this source.
class TextInMemory final : public TextSource {
 public:
  explicit TextInMemory(std::string text) : text_(std::move(text)), view_(text_) {}
  [[nodiscard]] std::uint64_t Size() const override { return view_.Size(); }
  std::size_t ReadAt(std::uint64_t at, char* buf, std::size_t n) const override { return view_.ReadAt(at, buf, n); }

 private:
  std::string text_;
  TextView view_;
};

// A text in a file (an open descriptor, closed with this source), from its
// start to `size`. `held` (what the file holds while it is open: its room on
// the disk, say) is let go with it.
class TextInFile final : public TextSource {
 public:
  TextInFile(int fd, std::uint64_t size, std::shared_ptr<const void> held = nullptr)
      : fd_(fd), size_(size), held_(std::move(held)) {}
  TextInFile(const TextInFile&) = delete;
  TextInFile& operator=(const TextInFile&) = delete;
  ~TextInFile() override;
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t at, char* buf, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_;
  std::shared_ptr<const void> held_;
};

// A part of a text: its bytes [from, to).
struct TextSpan {
  const TextSource* source = nullptr;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  [[nodiscard]] std::uint64_t Size() const { return to - from; }
  [[nodiscard]] bool Empty() const { return to == from; }
  // The whole of `s`.
  static TextSpan Of(const TextSource& s) { return {&s, 0, s.Size()}; }
  // Its first byte; '\0' when it is empty.
  [[nodiscard]] char Front() const;
  // The part's bytes, read into memory.
  [[nodiscard]] std::string Read() const;
};

}  // namespace zorv::platform
