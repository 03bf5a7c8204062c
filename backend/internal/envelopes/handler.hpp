#pragma once
// The routes of envelopes, stacks, envelope transfers and ready-to-budget,
// inside the session-guarded /api group. Every operation acts on the
// caller's active book.

#include <exception>
#include <string>
#include <string_view>

#include "internal/envelopes/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::platform {
template <class H>
class Routes;  // routes.hpp
}  // namespace zorv::platform

namespace zorv::envelopes {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void listStacks(platform::ResponseWriter& w, platform::Request& r);
  void createStack(platform::ResponseWriter& w, platform::Request& r);
  void updateStack(platform::ResponseWriter& w, platform::Request& r);
  void deleteStack(platform::ResponseWriter& w, platform::Request& r);
  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);
  // archive and unarchive.
  void setArchived(platform::ResponseWriter& w, platform::Request& r, bool archived);
  void zeroFromIncome(platform::ResponseWriter& w, platform::Request& r);
  void stuffFromIncome(platform::ResponseWriter& w, platform::Request& r);
  void transfer(platform::ResponseWriter& w, platform::Request& r);
  void readyToBudget(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package's routes.
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  // The four icon routes below `base` ("/envelopes/{id}", "/stacks/{id}")
  // of a record kind: the answer to a malformed id and the service's
  // operations of that kind.
  template <class Record>
  struct IconOps {
    std::string_view badID;
    accounts::Favicon (Service::*get)(const Context&, Uuid, Uuid);
    Record (Service::*fromURL)(const Context&, Uuid, Uuid, std::string_view,
                               const platform::OutboundLimiter::Household&);
    Record (Service::*fromUpload)(const Context&, Uuid, Uuid, std::string_view, std::string_view);
    Record (Service::*remove)(const Context&, Uuid, Uuid);
  };
  template <class Record>
  void mountIcons(platform::Routes<Handler>& routes, const std::string& base, IconOps<Record> ops);

  Service& svc_;
};

}  // namespace zorv::envelopes
