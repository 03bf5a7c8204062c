#pragma once
// The receipt routes, inside the session-guarded /api group; each works in
// the caller's active book.

#include <exception>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/receipts/service.hpp"

namespace zorv::receipts {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void record(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void image(platform::ResponseWriter& w, platform::Request& r);
  void byTransaction(platform::ResponseWriter& w, platform::Request& r);
  void attachImages(platform::ResponseWriter& w, platform::Request& r);
  void removeImage(platform::ResponseWriter& w, platform::Request& r);

 private:
  static void writeReceiptError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::receipts
