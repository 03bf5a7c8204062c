#pragma once
// The phone sessions the phone link hands to paired phones. The
// authentication service implements this interface; the phone link creates a
// session when a phone presents a valid pairing code and ends it again when
// recording the pairing fails.

#include <string>
#include <string_view>

#include "internal/auth/book.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::phonelink {

struct PhoneSession {
  std::string Token;  // the plain session token; only the phone holds it
  platform::Uuid SessionID;
  auth::Book Book;  // the session's active book
};

class PhoneSessions {
 public:
  virtual ~PhoneSessions() = default;
  virtual PhoneSession CreatePhoneSession(const platform::Context& ctx) = 0;
  virtual void EndPhoneSession(const platform::Context& ctx, std::string_view token) = 0;
};

}  // namespace zorv::phonelink
