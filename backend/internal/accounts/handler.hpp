#pragma once
// The HTTP routes of accounts, institutions and import signatures, inside
// the session-guarded /api group. Every operation acts on the caller's
// active book.

#include <exception>

#include "internal/accounts/service.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::accounts {

class Handler {
 public:
  explicit Handler(Service& svc) : svc_(svc) {}

  // Registers the routes of the package; the handler must outlive the router.
  void Mount(platform::Router& r);

  void list(platform::ResponseWriter& w, platform::Request& r);
  void create(platform::ResponseWriter& w, platform::Request& r);
  void get(platform::ResponseWriter& w, platform::Request& r);
  void update(platform::ResponseWriter& w, platform::Request& r);
  void archive(platform::ResponseWriter& w, platform::Request& r);
  void unarchive(platform::ResponseWriter& w, platform::Request& r);
  void delete_(platform::ResponseWriter& w, platform::Request& r);
  void listInstitutions(platform::ResponseWriter& w, platform::Request& r);
  void listSignatures(platform::ResponseWriter& w, platform::Request& r);
  void deleteSignature(platform::ResponseWriter& w, platform::Request& r);
  void updateSignature(platform::ResponseWriter& w, platform::Request& r);
  void favicon(platform::ResponseWriter& w, platform::Request& r);
  void setIcon(platform::ResponseWriter& w, platform::Request& r);
  void uploadIcon(platform::ResponseWriter& w, platform::Request& r);
  void removeIcon(platform::ResponseWriter& w, platform::Request& r);
  void setInstitutionIcon(platform::ResponseWriter& w, platform::Request& r);
  void uploadInstitutionIcon(platform::ResponseWriter& w, platform::Request& r);
  void removeInstitutionIcon(platform::ResponseWriter& w, platform::Request& r);
  void institutionFavicon(platform::ResponseWriter& w, platform::Request& r);

 private:
  // The one error writer of the package.
  static void writeAccountError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err);
  void setArchived(platform::ResponseWriter& w, platform::Request& r, bool archived);

  Service& svc_;
};

}  // namespace zorv::accounts
