#pragma once
// The phone link's routes (desktop mode only): the desktop's management of
// phone access, pairing codes and paired phones (/phones), and the pairing
// and self-unpair routes that phones call through the phone listener (/phone).

#include "internal/phonelink/service.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::phonelink {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Inside the session-guarded group of /api.
  void MountDesktop(platform::Router& r);
  // In /api outside the session check, behind `limit` (the sign-in limiter).
  void MountPairing(platform::Router& r, platform::Middleware limit);
  // Inside the session-guarded group: POST /phone/unpair.
  void MountPhone(platform::Router& r);

 private:
  void status(platform::ResponseWriter& w, platform::Request& r);
  void setAccess(platform::ResponseWriter& w, platform::Request& r);
  void newCode(platform::ResponseWriter& w, platform::Request& r);
  void codeState(platform::ResponseWriter& w, platform::Request& r);
  void cancelCode(platform::ResponseWriter& w, platform::Request& r);
  void rename(platform::ResponseWriter& w, platform::Request& r);
  void unpair(platform::ResponseWriter& w, platform::Request& r);
  void pair(platform::ResponseWriter& w, platform::Request& r);
  void unpairSelf(platform::ResponseWriter& w, platform::Request& r);

  Service& svc_;
};

}  // namespace zorv::phonelink
