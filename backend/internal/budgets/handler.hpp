#pragma once
// The /budget-line-items routes inside the session-guarded /api group:
// line items, their order, the budget report and auto-fill. Every operation
// acts on the caller's active book.

#include <exception>

#include "internal/budgets/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::budgets {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes; the handler must outlive the router.
  void Mount(platform::Router& r);

  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void report(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);
  void reorder(platform::ResponseWriter& w, platform::Request& r);
  void autoFillPreview(platform::ResponseWriter& w, platform::Request& r);
  void autoFillApply(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of every budget route.
  static void writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);

  Service& svc_;
};

}  // namespace zorv::budgets
