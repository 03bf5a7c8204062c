#pragma once
// A handler's routes mounted under its error writer (the one place that
// holds the handler's status table). Each route is a member function (or a
// callable) that holds only its own logic: whatever it throws is answered by
// the writer, so no route writes its own try/catch.
//
//   void Handler::Mount(platform::Router& r) {
//     platform::Routes<Handler> routes(r, *this, &Handler::writeAccountError);
//     routes.Get("/accounts/{id}", &Handler::get);
//   }
//   void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
//     auto id = platform::PathUUID(r, "id", "invalid account id");
//     platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
//   }

#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/json_body.hpp"
#include "internal/platform/http/router.hpp"

namespace zorv::platform {

// A request a route refuses before doing anything: Routes answers it 400 with
// the error's own message, whatever the handler's writer.
inline const ErrorCode ErrBadRequest{"bad request", "BadRequest"};

// Readers for a route under Routes: each gives the value or throws
// ErrBadRequest with the answer's message.

// The path parameter `name` as a UUID; `message` is the answer otherwise.
inline Uuid PathUUID(const Request& r, std::string_view name, std::string_view message) {
  try {
    return URLParamUUID(r, name);
  } catch (const Error&) {
    throw Error(ErrBadRequest, std::string(message));
  }
}

// A UUID the request carries (in its body or query); `message` is the answer otherwise.
inline Uuid ParseRequestUUID(std::string_view text, std::string_view message) {
  try {
    return ParseUUIDOrThrow(text);
  } catch (const Error&) {
    throw Error(ErrBadRequest, std::string(message));
  }
}

// A comma-separated list of ids, each trimmed of white space; `message` is
// the answer when a piece (an empty one included) is not an id.
inline std::vector<Uuid> ParseRequestUUIDList(std::string_view text, std::string_view message) {
  std::vector<Uuid> out;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    out.push_back(ParseRequestUUID(piece, message));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// The body decoded strictly; "invalid request body" otherwise. The body is
// let go once decoded: a statement file's text would otherwise be held twice
// for the whole request, as it came and as decoded.
template <class T>
T DecodeBody(Request& r) {
  T v;
  try {
    DecodeJSON(r, v);
  } catch (const Error&) {
    throw Error(ErrBadRequest, std::string(ErrInvalidRequestBody.message));
  }
  r.body.reset();
  return v;
}

// The "version" query parameter (RequiredVersionParam); its failure's message otherwise.
inline int32_t VersionParam(const Request& r) {
  try {
    return RequiredVersionParam(r);
  } catch (const Error& e) {
    throw Error(ErrBadRequest, e.Message());
  }
}

// The answer to a version conflict from the Conflict payload the error
// carries (ExpectedVersion, CurrentVersion, ChangedAt and, where the record
// has it, ChangedByEmail); 0 and 0 when it carries none. For a status table:
// {&ErrConflict, platform::WriteConflictOf<ConflictError>}.
template <class Conflict>
void WriteConflictOf(ResponseWriter& w, const Error& err) {
  const Conflict* c = err.Payload<Conflict>();
  if (!c) return WriteVersionConflict(w, 0, 0);
  std::optional<ConflictActor> by;
  if constexpr (requires { c->ChangedByEmail; }) {
    if (!c->ChangedByEmail.empty()) by = ConflictActor{"", c->ChangedByEmail};
  }
  WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt, by);
}

// A handler's error writer: answers a failure of one of its routes.
using ErrorWriter = void (*)(ResponseWriter&, const Request&, std::exception_ptr);

// The failure of a step that a writer other than the route's answers (AnswerWith).
struct AnsweredBy {
  ErrorWriter errors;
  std::exception_ptr cause;
};

// Runs `step` and gives what it gives; whatever it throws is answered by
// `errors` instead of the route's writer (ErrBadRequest included). For the
// part of a route whose failures answer differently from the rest:
//   who = platform::AnswerWith(platform::WriteInternalError, [&] { return svc_->Who(r.ctx); });
template <class Step>
decltype(auto) AnswerWith(ErrorWriter errors, Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (...) {
    throw AnsweredBy{errors, std::current_exception()};
  }
}

template <class H>
class Routes {
 public:
  // `handler` must outlive the router; `errors` answers every failure of the
  // routes mounted here, unless a route names a writer of its own.
  Routes(Router& r, H& handler, ErrorWriter errors) : r_(r), h_(handler), errors_(errors) {}

  // `route` is a member function of H taking (ResponseWriter&, Request&), or
  // any callable taking (H&, ResponseWriter&, Request&). `errors` (for
  // example WriteInternalError) replaces the handler's writer for this route.
  template <class Route>
  void Handle(std::string_view method, std::string_view pattern, Route route, ErrorWriter errors = nullptr) {
    r_.Handle(method, pattern, Guard(std::move(route), errors));
  }
  template <class Route>
  void Get(std::string_view p, Route route, ErrorWriter errors = nullptr) {
    Handle("GET", p, std::move(route), errors);
  }
  template <class Route>
  void Post(std::string_view p, Route route, ErrorWriter errors = nullptr) {
    Handle("POST", p, std::move(route), errors);
  }
  template <class Route>
  void Put(std::string_view p, Route route, ErrorWriter errors = nullptr) {
    Handle("PUT", p, std::move(route), errors);
  }
  template <class Route>
  void Patch(std::string_view p, Route route, ErrorWriter errors = nullptr) {
    Handle("PATCH", p, std::move(route), errors);
  }
  template <class Route>
  void Delete(std::string_view p, Route route, ErrorWriter errors = nullptr) {
    Handle("DELETE", p, std::move(route), errors);
  }

  // The route as a router handler, for a route with middleware of its own
  // (r.With(mw).Get(pattern, routes.Guard(&H::fn))). ErrBadRequest is
  // answered 400 with its message, a step's failure under AnswerWith by its
  // writer; any other failure goes to the route's writer.
  template <class Route>
  [[nodiscard]] Handler Guard(Route route, ErrorWriter errors = nullptr) const {
    return [h = &h_, route = std::move(route), errors = errors ? errors : errors_](ResponseWriter& w, Request& req) {
      try {
        std::invoke(route, *h, w, req);
      } catch (const AnsweredBy& a) {
        a.errors(w, req, a.cause);
      } catch (const AbortHandler&) {
        throw;  // the route asks the server to end its answer cut
      } catch (const Error& e) {
        if (e.Is(ErrBadRequest)) return WriteError(w, 400, e.OwnMessage());
        errors(w, req, std::current_exception());
      } catch (...) {
        errors(w, req, std::current_exception());
      }
    };
  }

 private:
  Router& r_;
  H& h_;
  ErrorWriter errors_;
};

}  // namespace zorv::platform
