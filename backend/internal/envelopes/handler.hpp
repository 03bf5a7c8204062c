#pragma once
// The routes of envelopes, stacks, envelope transfers and ready-to-budget.

#include <memory>

#include "internal/envelopes/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::envelopes {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

  // Registers the routes on the session-guarded /api group.
  void Mount(platform::Router& r);

  void listStacks(platform::ResponseWriter& w, platform::Request& r);
  void createStack(platform::ResponseWriter& w, platform::Request& r);
  void updateStack(platform::ResponseWriter& w, platform::Request& r);
  void deleteStack(platform::ResponseWriter& w, platform::Request& r);
  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void remove(platform::ResponseWriter& w, platform::Request& r);
  void setArchived(platform::ResponseWriter& w, platform::Request& r, bool archived);
  void zeroFromIncome(platform::ResponseWriter& w, platform::Request& r);
  void stuffFromIncome(platform::ResponseWriter& w, platform::Request& r);
  void transfer(platform::ResponseWriter& w, platform::Request& r);
  void readyToBudget(platform::ResponseWriter& w, platform::Request& r);

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace zorv::envelopes
