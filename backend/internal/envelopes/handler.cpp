/*
 * Serves stacks, envelopes, transfers between envelopes and their icons over HTTP. Mount ties each
 * route to a method that reads the path id and body, takes the book from the authenticated caller,
 * calls the service and writes the result as JSON. Failures mostly travel as exceptions to
 * writeError, which maps error codes to statuses; a few input checks answer 400 on the spot. The
 * handler holds no request state of its own, and the rules on money and system records are left to
 * the service's error codes.
 */
#include "internal/envelopes/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/accounts/icon_http.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::envelopes {

namespace {

using platform::Request;
using platform::ResponseWriter;

// The body of envelope create and update.
struct envelopeRequest {
  // Optional, because an absent stackId falls back to boxId while an empty one means no stack.
  std::optional<std::string> stackId;
  std::optional<std::string> boxId;  // the older name of stackId
  std::string name;
  // Retired fields of older clients and backups: read and ignored.
  std::string type;
  std::optional<int64_t> targetAmountCents;
  std::optional<std::string> targetDate;
  // Ignored by create (a new envelope never goes negative); an update takes
  // it when given and otherwise keeps the stored flag, so a rename does not
  // withdraw an envelope's permission to go negative.
  std::optional<bool> allowNegative;
  // Only update reads it; a body without it sends 0.
  int32_t version = 0;
};
// Code that works from the description sees only the fields listed here, so a new member has to be
// added in both places.
BOOST_DESCRIBE_STRUCT(envelopeRequest, (),
                      (stackId, boxId, name, type, targetAmountCents, targetDate, allowNegative, version))

struct stackRequest {
  // Shared by create and update; create does not use the version.
  std::string name;
  int32_t sortOrder = 0;
  int32_t version = 0;
};
BOOST_DESCRIBE_STRUCT(stackRequest, (), (name, sortOrder, version))

struct transferRequest {
  // The ids stay text here so that transfer can answer a malformed one with a message naming the
  // field.
  std::string fromEnvelopeId;
  std::string toEnvelopeId;
  int64_t amountCents = 0;
  std::string date;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(transferRequest, (), (fromEnvelopeId, toEnvelopeId, amountCents, date, note))

struct stuffFromIncomeRequest {
  // Passed to the service as sent; its ErrInvalidAmount and ErrAmountOutOfRange answer 400.
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(stuffFromIncomeRequest, (), (amountCents))

struct readyToBudgetResponse {
  int64_t readyToBudgetCents = 0;
};
BOOST_DESCRIBE_STRUCT(readyToBudgetResponse, (), (readyToBudgetCents))

// The bodies of the icon routes.
struct iconURLRequest {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(iconURLRequest, (), (url))

struct iconUploadRequest {
  std::string imageBase64;
};
BOOST_DESCRIBE_STRUCT(iconUploadRequest, (), (imageBase64))

// The request as parameters of Create and Update: the stack is stackId when
// the request carries it (even empty), else boxId; empty means no stack. A
// malformed reference answers 400.
EnvelopeParams toParams(const envelopeRequest& body) {
  // Only the stack and the name are filled in. AllowNegative stays false, which is what create
  // relies on; update adds the version and the modifier itself.
  EnvelopeParams p;
  try {
    p.StackID = platform::ParseOptionalUUID(body.stackId ? body.stackId : body.boxId);
  } catch (const platform::Error&) {
    // Replaces the parser's error with one fixed message, which says stackId even when the value
    // came from boxId.
    throw platform::Error(platform::ErrBadRequest, "invalid stackId");
  }
  p.Name = body.name;
  return p;
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  // Binds the routes to this handler, with writeError as their common way to turn a thrown error
  // into a response.
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  // Names its own error writer, as do the envelope list and the ready-to-budget route: these reads
  // take no id or body from the client.
  routes.Get("/stacks", &Handler::listStacks, platform::WriteInternalError);
  routes.Post("/stacks", &Handler::createStack);
  routes.Put("/stacks/{id}", &Handler::updateStack);
  routes.Delete("/stacks/{id}", &Handler::deleteStack);
  routes.Get("/envelopes", &Handler::list, platform::WriteInternalError);
  routes.Post("/envelopes", &Handler::create);
  routes.Get("/envelopes/{id}", &Handler::get);
  routes.Put("/envelopes/{id}", &Handler::update);
  routes.Delete("/envelopes/{id}", &Handler::delete_);
  // A lambda, because setArchived takes a flag that the plain handler signature has no room for.
  routes.Post("/envelopes/{id}/archive", [](Handler& h, ResponseWriter& w, Request& r) { h.setArchived(w, r, true); });
  routes.Post("/envelopes/{id}/unarchive",
              [](Handler& h, ResponseWriter& w, Request& r) { h.setArchived(w, r, false); });
  routes.Post("/envelopes/{id}/zero-from-income", &Handler::zeroFromIncome);
  routes.Post("/envelopes/{id}/stuff-from-income", &Handler::stuffFromIncome);
  routes.Post("/envelope-transfers", &Handler::transfer);
  routes.Get("/budget/ready-to-budget", &Handler::readyToBudget, platform::WriteInternalError);
  // Envelopes and stacks share the icon routes. What differs is the message for a bad id and the
  // four service methods, handed over as member pointers.
  mountIcons<Envelope>(routes, "/envelopes/{id}",
                       {"invalid envelope id", &Service::GetIcon, &Service::SetIconFromURL, &Service::SetIconFromUpload,
                        &Service::RemoveIcon});
  mountIcons<Stack>(routes, "/stacks/{id}",
                    {"invalid stack id", &Service::GetStackIcon, &Service::SetStackIconFromURL,
                     &Service::SetStackIconFromUpload, &Service::RemoveStackIcon});
}

// Adds four routes under base: read the icon, set it from a URL, set it from an upload, and remove
// it. Record is the type that the changing service methods return, so the client gets the updated
// envelope or stack back.
template <class Record>
void Handler::mountIcons(platform::Routes<Handler>& routes, const std::string& base, IconOps<Record> ops) {
  // ops is captured by value because the lambdas run long after mountIcons has returned; a
  // reference to the parameter would dangle.
  routes.Get(base + "/favicon", [ops](Handler& h, ResponseWriter& w, Request& r) {
    const Uuid id = platform::PathUUID(r, "id", ops.badID);
    // The book comes from the caller and never from the path, so the id is looked up together with
    // the caller's own book. The parentheses around the member pointer are needed, since a call
    // binds tighter than .* does.
    accounts::WriteIcon(w, r, (h.svc_.*ops.get)(r.ctx, auth::RequireUser(r).BookID, id));
  });
  routes.Post(base + "/icon", [ops](Handler& h, ResponseWriter& w, Request& r) {
    const Uuid id = platform::PathUUID(r, "id", ops.badID);
    auto body = platform::DecodeBody<iconURLRequest>(r);
    platform::WriteJSON(
        w, 200, (h.svc_.*ops.fromURL)(r.ctx, auth::RequireUser(r).BookID, id, body.url, accounts::IconFetchCalls(r)));
  });
  routes.Post(base + "/icon/upload", [ops](Handler& h, ResponseWriter& w, Request& r) {
    const Uuid id = platform::PathUUID(r, "id", ops.badID);
    auto body = platform::DecodeBody<iconUploadRequest>(r);
    auto bytes = accounts::decodeIconUpload(w, body.imageBase64);
    // decodeIconUpload is given the writer and answers a bad upload itself, so nothing more may be
    // written here.
    if (!bytes) return;
    platform::WriteJSON(
        w, 200, (h.svc_.*ops.fromUpload)(r.ctx, auth::RequireUser(r).BookID, id, *bytes, accounts::IconHousehold(r)));
  });
  routes.Delete(base + "/icon", [ops](Handler& h, ResponseWriter& w, Request& r) {
    const Uuid id = platform::PathUUID(r, "id", ops.badID);
    platform::WriteJSON(w, 200, (h.svc_.*ops.remove)(r.ctx, auth::RequireUser(r).BookID, id));
  });
}

void Handler::writeError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  // Each entry pairs an error code with a status. 400 is for input that is wrong in itself, 404
  // for a missing record or icon, 409 for a request that clashes with the stored state, and 422
  // for a failed favicon fetch. ErrConflict has a writer instead of a number, because its response
  // is built from the ConflictError payload. A new service error needs an entry here to get its
  // own status.
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, platform::WriteConflictOf<ConflictError>},
                               {&ErrNotFound, 404},
                               {&ErrStackNotFound, 404},
                               {&ErrNoIcon, 404},
                               {&ErrInvalidDate, 400},
                               {&ErrInvalidAmount, 400},
                               {&platform::ErrAmountOutOfRange, 400},
                               {&platform::ErrBalanceOutOfRange, 400},
                               {&ErrSameEnvelope, 400},
                               {&ErrInsufficientFunds, 409},
                               {&ErrDuplicateStackName, 409},
                               {&ErrDuplicateEnvelopeName, 409},
                               {&ErrSystemEnvelope, 409},
                               {&ErrSystemStack, 409},
                               {&ErrDefaultStackReserved, 409},
                               {&ErrEnvelopeNotEmpty, 409},
                               {&ErrNoIncomeEnvelope, 409},
                               {&ErrInsufficientIncome, 409},
                               {&accounts::ErrInvalidWebsite, 400},
                               {&accounts::ErrUnsupportedImage, 400},
                               {&accounts::ErrIconTooLarge, 400},
                               {&accounts::ErrIconDimensions, 400},
                               {&accounts::ErrFaviconFetch, 422},
                           });
}

void Handler::listStacks(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.ListStacks(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::createStack(ResponseWriter& w, Request& r) {
  auto body = platform::DecodeBody<stackRequest>(r);
  // Answered before the service is called, so nothing is created for an empty name.
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  platform::WriteJSON(w, 201, svc_.CreateStack(r.ctx, auth::RequireUser(r).BookID, body.name, body.sortOrder));
}

void Handler::updateStack(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid stack id");
  auto body = platform::DecodeBody<stackRequest>(r);
  const auth::AuthenticatedUser& c = auth::RequireUser(r);
  // The version lets the service detect that the stack changed since the client read it; the
  // caller's id goes along as the one making the change.
  platform::WriteJSON(w, 200, svc_.UpdateStack(r.ctx, c.BookID, id, body.name, body.sortOrder, body.version, c.ID));
}

void Handler::deleteStack(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid stack id");
  // A delete reads no body here, so the version comes from the request's parameters.
  const int32_t version = platform::VersionParam(r);
  svc_.DeleteStack(r.ctx, auth::RequireUser(r).BookID, id, version);
  // Reached only when the service did not throw; the response has no body.
  w.WriteHeader(204);
}

void Handler::list(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.List(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::create(ResponseWriter& w, Request& r) {
  auto body = platform::DecodeBody<envelopeRequest>(r);
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  // toParams drops the body's allowNegative and version, so neither has an effect on a new
  // envelope.
  auto p = toParams(body);
  platform::WriteJSON(w, 201, svc_.Create(r.ctx, auth::RequireUser(r).BookID, p));
}

void Handler::get(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::update(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  auto body = platform::DecodeBody<envelopeRequest>(r);
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  auto p = toParams(body);
  const auth::AuthenticatedUser& c = auth::RequireUser(r);
  // toParams leaves these two unset because only an update needs them: the version for the stale
  // check, the id as last modifier.
  p.Version = body.version;
  p.LastModifiedBy = c.ID;
  // allowNegative travels beside p as an optional. The plain bool in EnvelopeParams could not tell
  // "not given" from false, and a rename would then clear the stored flag.
  platform::WriteJSON(w, 200, svc_.Update(r.ctx, c.BookID, id, p, body.allowNegative));
}

// The trailing underscore is there because delete is a C++ keyword.
void Handler::delete_(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  const int32_t version = platform::VersionParam(r);
  svc_.Delete(r.ctx, auth::RequireUser(r).BookID, id, version);
  w.WriteHeader(204);
}

// Serves both the archive and the unarchive route. Neither reads a version, so there is no stale
// check to fail on the client's side.
void Handler::setArchived(ResponseWriter& w, Request& r, bool archived) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  platform::WriteJSON(w, 200, svc_.SetArchived(r.ctx, auth::RequireUser(r).BookID, id, archived));
}

// Reads no body: the path id and the caller are the whole input, and the service works out the
// amount.
void Handler::zeroFromIncome(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  const auth::AuthenticatedUser& c = auth::RequireUser(r);
  platform::WriteJSON(w, 200, svc_.ZeroFromIncome(r.ctx, c.BookID, id, c.ID));
}

void Handler::stuffFromIncome(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid envelope id");
  auto body = platform::DecodeBody<stuffFromIncomeRequest>(r);
  const auth::AuthenticatedUser& c = auth::RequireUser(r);
  // Unlike zeroFromIncome, the client names the amount; the caller's id is passed on in both.
  platform::WriteJSON(w, 200, svc_.StuffFromIncome(r.ctx, c.BookID, id, body.amountCents, c.ID));
}

void Handler::transfer(ResponseWriter& w, Request& r) {
  auto body = platform::DecodeBody<transferRequest>(r);
  // The ids are checked in order, so when both are malformed only fromEnvelopeId is reported. The
  // service is called once both have parsed.
  auto from = platform::ParseUUID(body.fromEnvelopeId);
  if (!from) return platform::WriteError(w, 400, "invalid fromEnvelopeId");
  auto to = platform::ParseUUID(body.toEnvelopeId);
  if (!to) return platform::WriteError(w, 400, "invalid toEnvelopeId");
  // The date is handed on as text; ErrInvalidDate from the service answers 400.
  platform::WriteJSON(
      w, 201, svc_.Transfer(r.ctx, auth::RequireUser(r).BookID, *from, *to, body.amountCents, body.date, body.note));
}

void Handler::readyToBudget(ResponseWriter& w, Request& r) {
  // The sum is wrapped in a struct so that the body is an object with a named field and not a bare
  // number.
  platform::WriteJSON(w, 200, readyToBudgetResponse{svc_.ReadyToBudget(r.ctx, auth::RequireUser(r).BookID)});
}

}  // namespace zorv::envelopes
