/*
 * Declares the HTTP front of user administration: one object holds the shared service and the
 * desktop flag, and Mount puts its routes on the router it is given. The request methods are
 * const, so they leave both fields as the constructor set them.
 */
#pragma once
// The /users routes of user administration (administrators only; every route
// answers 404 in desktop mode).

#include <memory>

#include "internal/platform/http/router.hpp"
#include "internal/users/service.hpp"

namespace zorv::users {

class Handler {
 public:
  Handler(std::shared_ptr<Service> svc, bool desktop) : svc_(std::move(svc)), desktop_(desktop) {}

  // Inside the session group.
  void Mount(platform::Router& r) const;

 private:
  void list(platform::ResponseWriter& w, platform::Request& r) const;
  void invite(platform::ResponseWriter& w, platform::Request& r) const;
  void reset(platform::ResponseWriter& w, platform::Request& r) const;
  void setRole(platform::ResponseWriter& w, platform::Request& r) const;
  // The extra flag gives this a different signature from its neighbours, so whoever registers it
  // must bind a value for disable first.
  void setAccess(platform::ResponseWriter& w, platform::Request& r, bool disable) const;
  void withdrawInvitation(platform::ResponseWriter& w, platform::Request& r) const;
  void clearFactors(platform::ResponseWriter& w, platform::Request& r) const;
  void signins(platform::ResponseWriter& w, platform::Request& r) const;

  std::shared_ptr<Service> svc_;
  bool desktop_;
};

std::unique_ptr<Handler> NewHandler(std::shared_ptr<Service> svc, bool desktop);

}  // namespace zorv::users
