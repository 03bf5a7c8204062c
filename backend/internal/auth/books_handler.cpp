// The /books routes: list, create, switch, rename, settings, delete, import.

#include "internal/auth/handler.hpp"

namespace zorv::auth {

namespace {

struct bookNameRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(bookNameRequest, (), (name))

struct bookSettingsRequest {
  std::optional<bool> autoReconcileImports;
};
BOOST_DESCRIBE_STRUCT(bookSettingsRequest, (), (autoReconcileImports))

struct importBookRequest {
  platform::json::Raw data;
};
BOOST_DESCRIBE_STRUCT(importBookRequest, (), (data))

struct importBookResponse {
  std::string jobId;
};
BOOST_DESCRIBE_STRUCT(importBookResponse, (), (jobId))

const platform::ErrorStatus kBookErrors[] = {
    {&ErrBookNotFound, 404},
    {&ErrNotAdmin, 403},
};

void writeBookError(platform::ResponseWriter& w, const platform::Request& r) {
  platform::WriteErrorFrom(w, r, std::current_exception(), kBookErrors);
}

// The caller, or an answer 401 and nullopt.
std::optional<AuthenticatedUser> Caller(platform::ResponseWriter& w, const platform::Request& r) {
  auto caller = UserFromContext(r);
  if (!caller) platform::WriteError(w, 401, "not authenticated");
  return caller;
}

// The book id of the path, or an answer 400 and nullopt.
std::optional<platform::Uuid> BookID(platform::ResponseWriter& w, const platform::Request& r) {
  auto id = platform::Uuid::Parse(r.URLParam("id"));
  if (!id) platform::WriteError(w, 400, "invalid book id");
  return id;
}

template <class T>
bool Decode(platform::ResponseWriter& w, platform::Request& r, T& out) {
  try {
    platform::DecodeJSON(r, out);
    return true;
  } catch (...) {
    platform::WriteError(w, 400, "invalid request body");
    return false;
  }
}

}  // namespace

void Handler::MountBooks(platform::Router& r) const {
  const platform::Routes<const Handler> routes(r, *this, writeAuthError);
  auto bind = [&routes](auto fn) { return routes.Guard(fn); };
  r.Get("/books", bind(&Handler::listBooks));
  r.Post("/books", bind(&Handler::createBook));
  r.Post("/books/import", bind(&Handler::importBook));
  r.Post("/books/{id}/switch", bind(&Handler::switchBook));
  r.Put("/books/{id}", bind(&Handler::renameBook));
  r.Put("/books/{id}/settings", bind(&Handler::updateBookSettings));
  r.Delete("/books/{id}", bind(&Handler::deleteBook));
}

void Handler::listBooks(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  try {
    platform::WriteJSON(w, 200, svc_->ListBooks(r.ctx, caller->HouseholdID, caller->BookID));
  } catch (...) {
    writeBookError(w, r);
  }
}

void Handler::createBook(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  bookNameRequest req;
  if (!Decode(w, r, req)) return;
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    platform::WriteJSON(w, 200, svc_->CreateBook(r.ctx, req.name, caller->HouseholdID, caller->SessionID));
  } catch (...) {
    writeBookError(w, r);
  }
}

void Handler::switchBook(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  auto id = BookID(w, r);
  if (!id) return;
  try {
    svc_->SwitchBook(r.ctx, caller->HouseholdID, caller->SessionID, *id);
  } catch (...) {
    return writeBookError(w, r);
  }
  w.WriteHeader(204);
}

void Handler::renameBook(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  auto id = BookID(w, r);
  if (!id) return;
  bookNameRequest req;
  if (!Decode(w, r, req)) return;
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    platform::WriteJSON(w, 200, svc_->RenameBook(r.ctx, req.name, caller->HouseholdID, caller->BookID, *id));
  } catch (...) {
    writeBookError(w, r);
  }
}

void Handler::updateBookSettings(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  auto id = BookID(w, r);
  if (!id) return;
  bookSettingsRequest req;
  if (!Decode(w, r, req)) return;
  if (!req.autoReconcileImports) return platform::WriteError(w, 400, "autoReconcileImports is required");
  try {
    platform::WriteJSON(
        w, 200, svc_->UpdateBookSettings(r.ctx, *req.autoReconcileImports, caller->HouseholdID, caller->BookID, *id));
  } catch (...) {
    writeBookError(w, r);
  }
}

void Handler::deleteBook(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  auto id = BookID(w, r);
  if (!id) return;
  try {
    svc_->DeleteBook(r.ctx, *caller, *id);
  } catch (...) {
    return writeBookError(w, r);
  }
  w.WriteHeader(204);
}

void Handler::importBook(platform::ResponseWriter& w, platform::Request& r) const {
  auto caller = Caller(w, r);
  if (!caller) return;
  importBookRequest req;
  if (!Decode(w, r, req)) return;
  if (req.data.text.empty()) return platform::WriteError(w, 400, "data is required");
  if (!caller->IsAdmin()) return platform::WriteError(w, 403, ErrNotAdmin.message);
  std::shared_ptr<Service> svc = svc_;
  AuthenticatedUser who = *caller;
  std::string document = std::move(req.data.text);
  platform::Uuid job =
      jobs_.Start(who.ID,
                  [svc, who, document = std::move(document)](const platform::Context& ctx,
                                                             const jobs::Report& report) -> std::optional<std::string> {
                    auto progress = [&report](int64_t done, int64_t total, std::string_view message) {
                      report(done, total, std::string(message));
                    };
                    Book book = svc->ImportBook(ctx, document, progress, who);
                    return platform::json::Encode(book);
                  });
  platform::WriteJSON(w, 202, importBookResponse{job.String()});
}

}  // namespace zorv::auth
