/*
 * Builds, wraps, joins and searches Error values. Wrap puts words in front of the message and a
 * name in front of the type chain, but leaves the codes, the payload and own_size_ alone; that is
 * how OwnMessage can still cut the first text off the end. RethrowWrapped passes the current
 * exception through FromCurrent, so whatever was thrown leaves as an Error.
 */
#include "internal/platform/core/error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zorv::platform {

namespace {
// Limits only the text that ErrorTypes() builds; types_ itself keeps growing with each Wrap.
constexpr size_t kMaxTypes = 8;
constexpr std::string_view kWrapType = "WrapError";
constexpr std::string_view kJoinType = "JoinError";
}  // namespace

std::string DemangledTypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it has to be released with std::free. If
  // demangling fails, the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// own_size_ reads message_, which works because message_ is declared before it and so is
// initialized first.
Error::Error(const ErrorCode& code)
    : message_(code.message), own_size_(message_.size()), codes_{&code}, types_{std::string(code.type_name)} {}

Error::Error(const ErrorCode& code, std::string message)
    : message_(std::move(message)), own_size_(message_.size()), codes_{&code}, types_{std::string(code.type_name)} {}

Error Error::Plain(std::string message, std::string type_name) {
  Error e;
  e.message_ = std::move(message);
  e.own_size_ = e.message_.size();
  e.types_.push_back(std::move(type_name));
  return e;
}

Error Error::FromException(const std::exception& e) {
  // An Error that arrives as its base class is copied with its codes, payload and type chain; any
  // other exception is reduced to its text and type name.
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Plain(e.what(), DemangledTypeName(typeid(e)));
}

// p must not be null, as std::rethrow_exception requires. Error is caught before std::exception
// because it derives from it.
Error Error::FromCurrent(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return FromException(e);
  } catch (...) {
    return Plain("unknown exception", "UnknownException");
  }
}

Error Error::Wrap(std::string_view words) const& {
  Error copy = *this;
  // The std::move selects the && overload; without it this function would call itself without end.
  return std::move(copy).Wrap(words);
}

Error Error::Wrap(std::string_view words) && {
  std::string msg;
  msg.reserve(words.size() + 2 + message_.size());
  msg.append(words).append(": ").append(message_);
  message_ = std::move(msg);
  types_.insert(types_.begin(), std::string(kWrapType));
  return std::move(*this);
}

Error Error::Join(std::string message, const std::vector<Error>& causes) {
  Error e;
  e.message_ = std::move(message);
  e.own_size_ = e.message_.size();
  e.types_.push_back(std::string(kJoinType));
  // The causes give only their codes, laid end to end, so Is finds each of them and Code() returns
  // the last one. Their messages, payloads and type names are not taken over.
  for (const auto& c : causes) e.codes_.insert(e.codes_.end(), c.codes_.begin(), c.codes_.end());
  return e;
}

bool Error::Is(const ErrorCode& code) const {
  for (auto* c : codes_)
    if (c == &code) return true;
  return false;
}

std::string Error::ErrorTypes() const {
  std::string out;
  for (size_t i = 0; i < types_.size() && i < kMaxTypes; ++i) {
    if (i) out += " > ";
    out += types_[i];
  }
  return out;
}

std::string ErrorTypes(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->ErrorTypes();
  return DemangledTypeName(typeid(e));
}

void RethrowWrapped(std::string_view words) {
  throw Error::FromCurrent(std::current_exception()).Wrap(words);
}

}  // namespace zorv::platform
