#include "internal/envelopes/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "internal/accounts/icon_http.hpp"
#include "internal/auth/caller.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::envelopes {

namespace {

using platform::Request;
using platform::ResponseWriter;

// The body of envelope create and update.
struct envelopeRequest {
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
  int32_t version = 0;
};
BOOST_DESCRIBE_STRUCT(envelopeRequest, (),
                      (stackId, boxId, name, type, targetAmountCents, targetDate, allowNegative, version))

struct stackRequest {
  std::string name;
  int32_t sortOrder = 0;
  int32_t version = 0;
};
BOOST_DESCRIBE_STRUCT(stackRequest, (), (name, sortOrder, version))

struct transferRequest {
  std::string fromEnvelopeId;
  std::string toEnvelopeId;
  int64_t amountCents = 0;
  std::string date;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(transferRequest, (), (fromEnvelopeId, toEnvelopeId, amountCents, date, note))

struct stuffFromIncomeRequest {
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

// Reads the required `version` query parameter; otherwise answers 400.
std::optional<int32_t> versionParam(ResponseWriter& w, const Request& r) {
  try {
    return platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    platform::WriteError(w, 400, e.Message());
    return std::nullopt;
  }
}

// The request as parameters of Create and Update: the stack is stackId when
// the request carries it (even empty), else boxId; empty means no stack. A
// malformed reference answers 400.
std::optional<EnvelopeParams> toParams(ResponseWriter& w, const envelopeRequest& body) {
  EnvelopeParams p;
  try {
    p.StackID = platform::ParseOptionalUUID(body.stackId ? body.stackId : body.boxId);
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid stackId");
    return std::nullopt;
  }
  p.Name = body.name;
  return p;
}

void writeConflict(ResponseWriter& w, const platform::Error& err) {
  const ConflictError* c = err.Payload<ConflictError>();
  if (!c) return platform::WriteVersionConflict(w, 0, 0);
  std::optional<platform::ConflictActor> by;
  if (!c->ChangedByEmail.empty()) by = platform::ConflictActor{"", c->ChangedByEmail};
  platform::WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt, by);
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto route = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/stacks", route(&Handler::listStacks));
  r.Post("/stacks", route(&Handler::createStack));
  r.Put("/stacks/{id}", route(&Handler::updateStack));
  r.Delete("/stacks/{id}", route(&Handler::deleteStack));
  r.Get("/envelopes", route(&Handler::list));
  r.Post("/envelopes", route(&Handler::create));
  r.Get("/envelopes/{id}", route(&Handler::get));
  r.Put("/envelopes/{id}", route(&Handler::update));
  r.Delete("/envelopes/{id}", route(&Handler::delete_));
  r.Post("/envelopes/{id}/archive", [this](ResponseWriter& w, Request& req) { setArchived(w, req, true); });
  r.Post("/envelopes/{id}/unarchive", [this](ResponseWriter& w, Request& req) { setArchived(w, req, false); });
  r.Post("/envelopes/{id}/zero-from-income", route(&Handler::zeroFromIncome));
  r.Post("/envelopes/{id}/stuff-from-income", route(&Handler::stuffFromIncome));
  r.Post("/envelope-transfers", route(&Handler::transfer));
  r.Get("/budget/ready-to-budget", route(&Handler::readyToBudget));
  mountIcons<Envelope>(r, "/envelopes/{id}",
                       {"invalid envelope id", &Service::GetIcon, &Service::SetIconFromURL, &Service::SetIconFromUpload,
                        &Service::RemoveIcon});
  mountIcons<Stack>(r, "/stacks/{id}",
                    {"invalid stack id", &Service::GetStackIcon, &Service::SetStackIconFromURL,
                     &Service::SetStackIconFromUpload, &Service::RemoveStackIcon});
}

template <class Record>
void Handler::mountIcons(platform::Router& r, const std::string& base, IconOps<Record> ops) {
  // Runs `fn(book)` for the caller's book; a failure goes to writeError.
  auto guarded = [](ResponseWriter& w, Request& req, auto&& fn) {
    try {
      fn(auth::RequireUser(req).BookID);
    } catch (...) {
      writeError(w, req, std::current_exception());
    }
  };
  r.Get(base + "/favicon", [this, ops, guarded](ResponseWriter& w, Request& req) {
    auto id = platform::URLParamUUIDOr400(w, req, "id", ops.badID);
    if (!id) return;
    guarded(w, req, [&](Uuid book) { accounts::WriteIcon(w, req, (svc_.*ops.get)(req.ctx, book, *id)); });
  });
  r.Post(base + "/icon", [this, ops, guarded](ResponseWriter& w, Request& req) {
    auto id = platform::URLParamUUIDOr400(w, req, "id", ops.badID);
    if (!id) return;
    iconURLRequest body;
    if (!platform::DecodeJSONOr400(w, req, body)) return;
    guarded(w, req, [&](Uuid book) { platform::WriteJSON(w, 200, (svc_.*ops.fromURL)(req.ctx, book, *id, body.url)); });
  });
  r.Post(base + "/icon/upload", [this, ops, guarded](ResponseWriter& w, Request& req) {
    auto id = platform::URLParamUUIDOr400(w, req, "id", ops.badID);
    if (!id) return;
    iconUploadRequest body;
    if (!platform::DecodeJSONOr400(w, req, body)) return;
    auto bytes = accounts::decodeIconUpload(w, body.imageBase64);
    if (!bytes) return;
    guarded(w, req,
            [&](Uuid book) { platform::WriteJSON(w, 200, (svc_.*ops.fromUpload)(req.ctx, book, *id, *bytes)); });
  });
  r.Delete(base + "/icon", [this, ops, guarded](ResponseWriter& w, Request& req) {
    auto id = platform::URLParamUUIDOr400(w, req, "id", ops.badID);
    if (!id) return;
    guarded(w, req, [&](Uuid book) { platform::WriteJSON(w, 200, (svc_.*ops.remove)(req.ctx, book, *id)); });
  });
}

void Handler::writeError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, writeConflict},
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
  try {
    platform::WriteJSON(w, 200, svc_.ListStacks(r.ctx, auth::RequireUser(r).BookID));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::createStack(ResponseWriter& w, Request& r) {
  stackRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  try {
    platform::WriteJSON(w, 201, svc_.CreateStack(r.ctx, auth::RequireUser(r).BookID, body.name, body.sortOrder));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::updateStack(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid stack id");
  if (!id) return;
  stackRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    const auth::AuthenticatedUser& c = auth::RequireUser(r);
    platform::WriteJSON(w, 200, svc_.UpdateStack(r.ctx, c.BookID, *id, body.name, body.sortOrder, body.version, c.ID));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::deleteStack(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid stack id");
  if (!id) return;
  auto version = versionParam(w, r);
  if (!version) return;
  try {
    svc_.DeleteStack(r.ctx, auth::RequireUser(r).BookID, *id, *version);
    w.WriteHeader(204);
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::list(ResponseWriter& w, Request& r) {
  try {
    platform::WriteJSON(w, 200, svc_.List(r.ctx, auth::RequireUser(r).BookID));
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

void Handler::create(ResponseWriter& w, Request& r) {
  envelopeRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  auto p = toParams(w, body);
  if (!p) return;
  try {
    platform::WriteJSON(w, 201, svc_.Create(r.ctx, auth::RequireUser(r).BookID, *p));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::get(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::update(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  envelopeRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  if (body.name.empty()) return platform::WriteError(w, 400, "name is required");
  auto p = toParams(w, body);
  if (!p) return;
  try {
    const auth::AuthenticatedUser& c = auth::RequireUser(r);
    p->Version = body.version;
    p->LastModifiedBy = c.ID;
    platform::WriteJSON(w, 200, svc_.Update(r.ctx, c.BookID, *id, *p, body.allowNegative));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::delete_(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  auto version = versionParam(w, r);
  if (!version) return;
  try {
    svc_.Delete(r.ctx, auth::RequireUser(r).BookID, *id, *version);
    w.WriteHeader(204);
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::setArchived(ResponseWriter& w, Request& r, bool archived) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.SetArchived(r.ctx, auth::RequireUser(r).BookID, *id, archived));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::zeroFromIncome(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  try {
    platform::WriteJSON(w, 200, svc_.ZeroFromIncome(r.ctx, auth::RequireUser(r).BookID, *id));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::stuffFromIncome(ResponseWriter& w, Request& r) {
  auto id = platform::URLParamUUIDOr400(w, r, "id", "invalid envelope id");
  if (!id) return;
  stuffFromIncomeRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  try {
    platform::WriteJSON(w, 200, svc_.StuffFromIncome(r.ctx, auth::RequireUser(r).BookID, *id, body.amountCents));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::transfer(ResponseWriter& w, Request& r) {
  transferRequest body;
  if (!platform::DecodeJSONOr400(w, r, body)) return;
  auto from = platform::ParseUUID(body.fromEnvelopeId);
  if (!from) return platform::WriteError(w, 400, "invalid fromEnvelopeId");
  auto to = platform::ParseUUID(body.toEnvelopeId);
  if (!to) return platform::WriteError(w, 400, "invalid toEnvelopeId");
  try {
    platform::WriteJSON(
        w, 201, svc_.Transfer(r.ctx, auth::RequireUser(r).BookID, *from, *to, body.amountCents, body.date, body.note));
  } catch (...) {
    writeError(w, r, std::current_exception());
  }
}

void Handler::readyToBudget(ResponseWriter& w, Request& r) {
  try {
    platform::WriteJSON(w, 200, readyToBudgetResponse{svc_.ReadyToBudget(r.ctx, auth::RequireUser(r).BookID)});
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

}  // namespace zorv::envelopes
