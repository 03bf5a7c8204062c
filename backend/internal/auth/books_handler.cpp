// The /books routes: list, create, switch, rename, settings, delete, import.

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "internal/auth/bodies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json_scan.hpp"

namespace zorv::auth {

namespace {

// The import request, read in place: {"data": <the document>}. The body
// stays where the server put it (a file, for a body of any size; memory for
// one a test hands over); `data` is the document's span of it, empty when
// absent or null.
struct importBookRequest {
  std::unique_ptr<const platform::TextSource> body;
  platform::TextSpan data;
};

// Reads the body as it came; false for a body that is not one well-formed
// JSON object holding no key but "data" (letter case aside, as the decoder
// matches keys).
bool readImportRequest(platform::Request& r, importBookRequest& out) {
  try {
    if (r.body) out.body = r.body->TakeFile();
    if (!out.body) out.body = std::make_unique<platform::TextInMemory>(r.ReadBody());
  } catch (const platform::Error&) {
    return false;  // past the body limit, or cut short
  }
  // Only checked and walked: the document may be hundreds of megabytes.
  const platform::TextSpan t = platform::TextSpan::Of(*out.body);
  if (!platform::json::StartsWellFormed(t)) return false;
  const platform::TextSpan request = platform::json::NextValue(t);
  if (request.Front() != '{') return false;
  bool onlyData = true;
  platform::json::ForEachMember(request, [&](std::string_view key, const platform::TextSpan& value) {
    if (!boost::algorithm::iequals(key, "data")) {
      onlyData = false;
    } else {
      out.data = value.Size() == 4 && value.Read() == "null" ? platform::TextSpan() : value;
    }
  });
  return onlyData;
}

const platform::ErrorStatus kBookErrors[] = {
    {&ErrBookNotFound, 404},
    {&ErrNotAdmin, 403},
    {&ErrNotAuthenticated, 401},
};

void writeBookError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err), kBookErrors);
}

// The book id of the path, in its hyphenated form only.
platform::Uuid bookID(const platform::Request& r) {
  auto id = platform::Uuid::Parse(r.URLParam("id"));
  if (!id) throw platform::Error(platform::ErrBadRequest, "invalid book id");
  return *id;
}

// A book the database's absence kept from being removed goes once it is
// back, by a job of its own that tries until then (or until the server stops).
void RemoveBooksLeftBehindSoon(jobs::Manager& jobs, const std::shared_ptr<Service>& svc, const platform::Uuid& userID) {
  if (!svc->BooksLeftBehind()) return;
  jobs.Start(userID, [svc](const platform::Context& c, const jobs::Report&) {
    svc->RemoveBooksLeftBehind(c);
    return std::optional<std::string>();
  });
}

// Inside a catch block: rethrows the failure of an import. A restored book
// that stays (the failure's payload) goes with it as what the failed job
// left, so the page knows the book is there.
[[noreturn]] void RethrowShowingRestoredBook() {
  try {
    throw;
  } catch (const platform::Error& e) {
    if (const Book* restored = e.Payload<Book>()) {
      throw e.WithPayload(jobs::LeftBehind{platform::json::Encode(*restored)});
    }
    throw;
  }
}

}  // namespace

void Handler::MountBooks(platform::Router& r) const {
  platform::Routes<const Handler> routes(r, *this, writeBookError);
  routes.Get("/books", &Handler::listBooks);
  routes.Post("/books", &Handler::createBook);
  routes.Post("/books/import", &Handler::importBook);
  routes.Post("/books/{id}/switch", &Handler::switchBook);
  routes.Put("/books/{id}", &Handler::renameBook);
  routes.Put("/books/{id}/settings", &Handler::updateBookSettings);
  routes.Delete("/books/{id}", &Handler::deleteBook);
}

void Handler::listBooks(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  platform::WriteJSON(w, 200, svc_->ListBooks(r.ctx, caller.HouseholdID, caller.BookID));
}

void Handler::createBook(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const auto req = platform::DecodeBody<bookNameRequest>(r);
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    platform::WriteJSON(w, 200, svc_->CreateBook(r.ctx, req.name, caller.HouseholdID, caller.SessionID));
  } catch (...) {
    RemoveBooksLeftBehindSoon(jobs_, svc_, caller.ID);
    throw;
  }
}

void Handler::switchBook(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  svc_->SwitchBook(r.ctx, caller.HouseholdID, caller.SessionID, bookID(r));
  w.WriteHeader(204);
}

void Handler::renameBook(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const platform::Uuid id = bookID(r);
  const auto req = platform::DecodeBody<bookNameRequest>(r);
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  platform::WriteJSON(w, 200, svc_->RenameBook(r.ctx, req.name, caller.HouseholdID, caller.BookID, id));
}

void Handler::updateBookSettings(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  const platform::Uuid id = bookID(r);
  const auto req = platform::DecodeBody<bookSettingsRequest>(r);
  if (!req.autoReconcileImports) return platform::WriteError(w, 400, "autoReconcileImports is required");
  platform::WriteJSON(
      w, 200, svc_->UpdateBookSettings(r.ctx, *req.autoReconcileImports, caller.HouseholdID, caller.BookID, id));
}

void Handler::deleteBook(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  svc_->DeleteBook(r.ctx, caller, bookID(r));
  w.WriteHeader(204);
}

void Handler::importBook(platform::ResponseWriter& w, platform::Request& r) const {
  const AuthenticatedUser caller = signedInCaller(r);
  // The document stays where it is in the body, the one copy the job holds.
  auto req = std::make_shared<importBookRequest>();
  if (!readImportRequest(r, *req)) return platform::WriteError(w, 400, "invalid request body");
  if (req->data.Empty()) return platform::WriteError(w, 400, "data is required");
  if (!caller.IsAdmin()) return platform::WriteError(w, 403, ErrNotAdmin.message);
  std::shared_ptr<Service> svc = svc_;
  AuthenticatedUser who = caller;
  jobs::Manager* manager = &jobs_;
  // The restored book keeps the job's id, so the job's end can be told after a restart.
  const platform::Uuid jobID = platform::Uuid::New();
  platform::Uuid job =
      jobs_.Start(who.ID,
                  [svc, who, manager, jobID, req = std::move(req)](
                      const platform::Context& ctx, const jobs::Report& report) -> std::optional<std::string> {
                    auto progress = [&report](int64_t done, int64_t total, std::string_view message) {
                      report(done, total, std::string(message));
                    };
                    // The document goes as soon as the import has ended, and
                    // with it what the allocator keeps of the import's work.
                    struct release {
                      importBookRequest& req;
                      ~release() {
                        req.data = {};
                        req.body.reset();
                        platform::ReleaseSpareMemorySoon();
                      }
                    } done{*req};
                    try {
                      return platform::json::Encode(svc->ImportBook(ctx, req->data, progress, who, jobID));
                    } catch (...) {
                      RemoveBooksLeftBehindSoon(*manager, svc, who.ID);
                      RethrowShowingRestoredBook();
                    }
                  },
                  jobID);
  platform::WriteJSON(w, 202, importBookResponse{job.String()});
}

std::optional<jobs::Job> Handler::ForgottenImportJob(const platform::Request& r, const platform::Uuid& user,
                                                     const platform::Uuid& jobID) const {
  const std::optional<AuthenticatedUser> caller = UserFromContext(r);
  if (!caller || caller->ID != user) return std::nullopt;
  std::optional<Book> book = svc_->BookRestoredByJob(r.ctx, user, jobID);
  if (!book) return std::nullopt;
  jobs::Job job;
  job.ID = jobID;
  job.userID = user;
  book->IsActive = book->ID == caller->BookID;
  if (book->IsActive) {
    job.Status = jobs::StatusCompleted;
  } else {
    // The server stopped before the restored book was opened.
    job.Status = jobs::StatusFailed;
    job.Error = fmt::format(
        "The server restarted after the book was restored. It is in the book list as \"{}\": choose it there. Do "
        "not restore this file again, or there will be two copies.",
        book->Name);
  }
  job.ResultJSON = platform::json::Encode(*book);
  return job;
}

}  // namespace zorv::auth
