// The /books routes: list, create, switch, rename, settings, delete, import.

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "internal/auth/bodies.hpp"
#include "internal/auth/handler.hpp"
#include "internal/platform/http/routes.hpp"

namespace zorv::auth {

namespace {

// Checks that the text starts with one well-formed JSON value, building
// nothing from it (the document may be tens of megabytes); what follows the
// value is not examined, as for every request body.
struct jsonChecker {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

bool wellFormed(std::string_view text) {
  boost::json::parse_options po;
  po.max_depth = 256;
  boost::json::basic_parser<jsonChecker> p(po);
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec && p.done();
}

// Past a string that starts at `i` (its opening quote); its raw text, quotes left out.
std::string_view skipString(std::string_view t, std::size_t& i) {
  const std::size_t start = ++i;
  while (t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return t.substr(start, i++ - start);
}

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Past the value that starts at `i`, in well-formed JSON.
void skipValue(std::string_view t, std::size_t& i) {
  if (t[i] == '"') {
    skipString(t, i);
    return;
  }
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
           t[i] != '\n' && t[i] != '\r') {
      ++i;
    }
    return;
  }
  int depth = 0;
  do {
    if (t[i] == '"') {
      skipString(t, i);
      continue;
    }
    if (t[i] == '{' || t[i] == '[') ++depth;
    if (t[i] == '}' || t[i] == ']') --depth;
    ++i;
  } while (depth > 0);
}

// The import request, read in place: {"data": <the document>}. `data` views
// the document's text inside the body; empty when absent or null.
struct importBookRequest {
  std::string body;
  std::string_view data;
};

// Reads the body as it came; false for a body that is not one well-formed
// JSON object holding no key but "data" (letter case aside, as the decoder
// matches keys).
bool readImportRequest(platform::Request& r, importBookRequest& out) {
  try {
    out.body = r.ReadBody();
  } catch (const platform::Error&) {
    return false;  // past the body limit, or cut short
  }
  const std::string_view t = out.body;
  if (!wellFormed(t)) return false;
  std::size_t i = 0;
  skipSpace(t, i);
  if (t[i] != '{') return false;
  ++i;
  for (;;) {
    skipSpace(t, i);
    if (t[i] == '}') return true;
    if (t[i] == ',') {
      ++i;
      skipSpace(t, i);
    }
    const std::string_view key = skipString(t, i);
    if (!boost::algorithm::iequals(key, "data")) return false;
    skipSpace(t, i);
    ++i;  // the colon
    skipSpace(t, i);
    const std::size_t start = i;
    skipValue(t, i);
    out.data = t.substr(start, i - start);
    if (out.data == "null") out.data = {};
  }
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
  platform::WriteJSON(w, 200, svc_->CreateBook(r.ctx, req.name, caller.HouseholdID, caller.SessionID));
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
  if (req->data.empty()) return platform::WriteError(w, 400, "data is required");
  if (!caller.IsAdmin()) return platform::WriteError(w, 403, ErrNotAdmin.message);
  std::shared_ptr<Service> svc = svc_;
  AuthenticatedUser who = caller;
  platform::Uuid job =
      jobs_.Start(who.ID,
                  [svc, who, req = std::move(req)](const platform::Context& ctx,
                                                   const jobs::Report& report) -> std::optional<std::string> {
                    auto progress = [&report](int64_t done, int64_t total, std::string_view message) {
                      report(done, total, std::string(message));
                    };
                    Book book = svc->ImportBook(ctx, req->data, progress, who);
                    return platform::json::Encode(book);
                  });
  platform::WriteJSON(w, 202, importBookResponse{job.String()});
}

}  // namespace zorv::auth
