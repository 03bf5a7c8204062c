#pragma once
// The error model: fixed error values (ErrorCode) with English messages, and
// one exception type (Error) that carries a code, the words added on the way
// up ("list accounts: account not found"), the chain of type names for the
// log, and an optional typed payload.

#include <any>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::platform {

// A fixed error value. Declare one per failure a package can report:
//   inline const platform::ErrorCode ErrAccountNotFound{"account not found"};
// Identity is the object's address; two codes with the same text differ.
struct ErrorCode {
  std::string_view message;
  // The type name shown in the "error_types" log attribute; defaults to "ErrorCode".
  std::string_view type_name = "ErrorCode";
};

class Error : public std::exception {
 public:
  // An error of a fixed code, with the code's message.
  explicit Error(const ErrorCode& code);
  // An error of a fixed code with its own message (for formatted texts).
  Error(const ErrorCode& code, std::string message);
  // A code is known by its address, so it must outlive every error that
  // carries it: a temporary code would leave the error pointing at nothing.
  explicit Error(ErrorCode&&) = delete;
  Error(ErrorCode&&, std::string) = delete;
  // An error without a code: a plain message with a type name for the log.
  static Error Plain(std::string message, std::string type_name = "Error");
  // An error standing for any other exception (type name from its dynamic type).
  static Error FromException(const std::exception& e);
  // The error held by an exception_ptr (Error stays as it is; anything else wrapped).
  static Error FromCurrent(std::exception_ptr p);

  // Adds words in front: Wrap("list accounts") turns "x" into "list accounts: x".
  // The codes, payload and type chain of the cause are kept.
  [[nodiscard]] Error Wrap(std::string_view words) const&;
  [[nodiscard]] Error Wrap(std::string_view words) &&;

  // Joins several causes (the chain of type names ends at a join).
  static Error Join(std::string message, const std::vector<Error>& causes);

  // True when this error or any cause in its chain carries `code`.
  [[nodiscard]] bool Is(const ErrorCode& code) const;
  // The innermost code, or nullptr.
  [[nodiscard]] const ErrorCode* Code() const { return codes_.empty() ? nullptr : codes_.back(); }

  [[nodiscard]] const std::string& Message() const { return message_; }
  // The message the error was made with, without the words Wrap added in front.
  [[nodiscard]] std::string_view OwnMessage() const {
    return std::string_view(message_).substr(message_.size() - own_size_);
  }
  const char* what() const noexcept override { return message_.c_str(); }

  // The names of the types along the cause chain, outermost first, at most 8,
  // joined by " > ".
  [[nodiscard]] std::string ErrorTypes() const;
  [[nodiscard]] const std::vector<std::string>& TypeChain() const { return types_; }

  // Typed payload (conflict details, tries left, ...).
  template <class T>
  Error&& WithPayload(T value) && {
    payload_ = std::move(value);
    return std::move(*this);
  }
  template <class T>
  Error WithPayload(T value) const& {
    Error e = *this;
    e.payload_ = std::move(value);
    return e;
  }
  template <class T>
  [[nodiscard]] const T* Payload() const {
    return std::any_cast<T>(&payload_);
  }

 private:
  Error() = default;
  std::string message_;
  std::size_t own_size_ = 0;             // the last own_size_ bytes of message_ are OwnMessage()
  std::vector<const ErrorCode*> codes_;  // outermost first
  std::vector<std::string> types_;       // outermost first; ends at a join
  std::any payload_;
};

// The type names of any exception: ErrorTypes for an Error, the demangled
// dynamic type name otherwise.
std::string ErrorTypes(const std::exception& e);

// Inside a catch block: rethrows the current exception wrapped with `words`.
// try { ... } catch (...) { platform::RethrowWrapped("list accounts"); }
[[noreturn]] void RethrowWrapped(std::string_view words);

// The demangled name of a type, for log attributes.
std::string DemangledTypeName(const std::type_info& t);

// Errors shared by every package.
inline const ErrorCode ErrCanceled{"context canceled", "ContextCanceled"};
inline const ErrorCode ErrDeadlineExceeded{"context deadline exceeded", "DeadlineExceeded"};
// The database could not take the work now (its lock stayed taken); asking
// again shortly may succeed. Answered 503 with Retry-After.
inline const ErrorCode ErrBusy{"database is busy", "DatabaseBusy"};
// The disk under the database is full: nothing of the work was written.
// Answered 507.
inline const ErrorCode ErrStorageFull{"storage is full", "StorageFull"};
// The database did not answer: it refused or lost the connection, or went
// without answering for the longest a call may wait. Nothing is known about
// the work beyond that it was not confirmed. Answered 503 with Retry-After.
inline const ErrorCode ErrDatabaseUnreachable{"database unreachable", "DatabaseUnreachable"};
// The database refuses new connections: it has as many as it allows. Comes
// with ErrDatabaseUnreachable; answered 503 with Retry-After and these words.
inline const ErrorCode ErrDatabaseRefusesConnections{
    "the database refuses new connections: it has as many open as it allows (max_connections)",
    "DatabaseRefusesConnections"};
// The database file is damaged: reads of the damaged part fail for good.
// Answered 500 with these words.
inline const ErrorCode ErrDatabaseDamaged{"the database file is damaged: restore a backup", "DatabaseDamaged"};
// The database file, or the folder that holds it, may not be written; the
// error's own message names which and what to change. Answered 503.
inline const ErrorCode ErrDatabaseReadOnly{"the database cannot be written: its file or folder is read-only",
                                           "DatabaseReadOnly"};
// A commit was sent but its answer never came: the change may have been
// stored. Answered 503 with these words, so nobody sends it again blindly.
inline const ErrorCode ErrCommitUnconfirmed{
    "the database did not confirm the change: it may have been saved; reload before trying again",
    "CommitUnconfirmed"};

}  // namespace zorv::platform
