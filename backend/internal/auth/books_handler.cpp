// The /books routes: list, create, switch, rename, settings, delete, import.

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/auth/bodies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/core/try_later.hpp"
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

constexpr std::string_view kInvalidBody = "invalid request body";
// The page says the same of such a file when it is chosen.
constexpr std::string_view kCutBackup =
    "This backup is incomplete: the file ends before the book does, as when a download stops part way. Download the "
    "backup again and upload the whole file.";

// Whether `body`, which is not well-formed JSON, is a backup cut short: the
// document in "data" (one of ours by its "app") is well-formed as far as it
// goes and ends before it closes, where the body ends or just before the
// brace that a client wrote after the file to close the request.
bool isCutBackup(const platform::TextSpan& body) {
  const auto inBackup = [](const platform::TextSpan& text) {
    const auto open = platform::json::CutShort(text);
    if (!open || open->size() < 2) return false;
    const platform::json::Open& request = (*open)[0];
    const platform::json::Open& document = (*open)[1];
    return request.object && document.object && boost::algorithm::iequals(document.key, "data") &&
           std::ranges::any_of(document.strings, [](const auto& member) {
             return boost::algorithm::iequals(member.first, "app") && member.second == "Zorvane";
           });
  };
  if (inBackup(body)) return true;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const platform::TextSpan tail{body.source, body.to - std::min<std::uint64_t>(body.Size(), 256), body.to};
  const std::string last = tail.Read();
  std::string_view end = last;
  const std::size_t size = end.size();
  while (!end.empty() && blank(end.back())) end.remove_suffix(1);
  if (!end.ends_with('}')) return false;
  end.remove_suffix(1);
  while (!end.empty() && blank(end.back())) end.remove_suffix(1);
  return inBackup({body.source, body.from, body.to - (size - end.size())});
}

// Reads the body as it came; the words of its refusal when it is not one
// well-formed JSON object holding no key but "data" (letter case aside, as
// the decoder matches keys), nothing when it is.
// A body the server had no room to keep, or that stopped arriving, fails as
// itself (its words say so).
std::optional<std::string_view> readImportRequest(platform::Request& r, importBookRequest& out) {
  try {
    if (r.body) out.body = r.body->TakeFile();
    if (!out.body) out.body = std::make_unique<platform::TextInMemory>(r.ReadBody());
  } catch (const platform::Error& e) {
    if (e.Is(platform::ErrBodyNoRoom) || e.Is(platform::ErrBodyStalled) || e.Is(platform::ErrTryLater)) throw;
    return kInvalidBody;  // past the body limit, or cut short
  }
  // Only checked and walked: the document may be hundreds of megabytes.
  const platform::TextSpan t = platform::TextSpan::Of(*out.body);
  if (!platform::json::StartsWellFormed(t)) return isCutBackup(t) ? kCutBackup : kInvalidBody;
  const platform::TextSpan request = platform::json::NextValue(t);
  if (request.Front() != '{') return kInvalidBody;
  bool onlyData = true;
  try {
    platform::json::ForEachMember(request, [&](std::string_view key, const platform::TextSpan& value) {
      if (!boost::algorithm::iequals(key, "data")) {
        onlyData = false;
      } else {
        out.data = value.Size() == 4 && value.Read() == "null" ? platform::TextSpan() : value;
      }
    });
  } catch (const platform::Error&) {
    return kInvalidBody;  // a key too long to be one
  }
  if (!onlyData) return kInvalidBody;
  return std::nullopt;
}

const platform::ErrorStatus kBookErrors[] = {
    {&ErrBookNotFound, 404},
    {&ErrNotAdmin, 403},
    {&ErrNotAuthenticated, 401},
    {&platform::ErrBodyNoRoom, 507, {}, "insufficient_storage"},
    {&platform::ErrBodyStalled, 408, {}, "upload_stalled"},
};

// Before the body of a restore is read: a member who may not restore is
// refused before a byte of the backup is read or stored.
platform::Handler adminBeforeBody(platform::Handler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
    const std::optional<AuthenticatedUser> caller = UserFromContext(r);
    if (!caller || !caller->IsAdmin()) return platform::WriteError(w, 403, ErrNotAdmin.message);
    next(w, r);
  };
}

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
  r.Group([this](platform::Router& g) {
    g.CheckBeforeBody(adminBeforeBody);
    platform::Routes<const Handler>(g, *this, writeBookError).Post("/books/import", &Handler::importBook);
  });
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
  // Before the body: it was not read for a caller who may not restore.
  if (!caller.IsAdmin()) return platform::WriteError(w, 403, ErrNotAdmin.message);
  // The document stays where it is in the body, the one copy the job holds.
  auto req = std::make_shared<importBookRequest>();
  if (const auto refused = readImportRequest(r, *req)) return platform::WriteError(w, 400, *refused);
  if (req->data.Empty()) return platform::WriteError(w, 400, "data is required");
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
