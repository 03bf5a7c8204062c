#include "internal/envelopes/handler.hpp"

#include "internal/auth/auth.hpp"

namespace zorv::envelopes {

namespace {

using platform::Request;
using platform::ResponseWriter;

struct envelopeRequest {
  std::optional<std::string> stackId;
  std::optional<std::string> boxId;  // the older name of stackId
  std::string name;
  // Retired fields of older clients and backups: read and ignored.
  std::string type;
  std::optional<int64_t> targetAmountCents;
  std::optional<std::string> targetDate;
  bool allowNegative = false;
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

// Reads the body into `v`; answers 400 and returns false when it does not decode.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& v) {
  try {
    platform::DecodeJSON(r, v);
    return true;
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid request body");
    return false;
  }
}

// The path id, or none after answering 400 with `message`.
std::optional<Uuid> pathID(ResponseWriter& w, const Request& r, std::string_view message) {
  try {
    return platform::URLParamUUID(r, "id");
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, message);
    return std::nullopt;
  }
}

// The request's stack reference as parameters of Create and Update; none
// after answering 400.
std::optional<EnvelopeParams> toParams(ResponseWriter& w, const envelopeRequest& req) {
  const std::optional<std::string>& ref = req.stackId ? req.stackId : req.boxId;
  EnvelopeParams p;
  try {
    p.StackID = platform::ParseOptionalUUID(ref);
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid stackId");
    return std::nullopt;
  }
  p.Name = req.name;
  return p;
}

// The answer to a failure of the package's routes.
void writeError(ResponseWriter& w, const Request& r, const std::exception& err) {
  const auto* e = dynamic_cast<const platform::Error*>(&err);
  if (!e) return platform::WriteInternalError(w, r, err);
  if (const auto* c = e->Payload<ConflictError>()) {
    std::optional<platform::ConflictActor> by;
    if (!c->ChangedByEmail.empty()) by = platform::ConflictActor{"", c->ChangedByEmail};
    return platform::WriteVersionConflict(w, c->ExpectedVersion, c->CurrentVersion, c->ChangedAt, by);
  }
  struct Status {
    const platform::ErrorCode* code;
    int status;
  };
  static const Status table[] = {
      {&ErrNotFound, 404},
      {&ErrStackNotFound, 404},
      {&ErrNoIcon, 404},
      {&ErrInvalidDate, 400},
      {&ErrInvalidAmount, 400},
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
  };
  for (const auto& s : table) {
    if (e->Is(*s.code)) return platform::WriteError(w, s.status, e->Message());
  }
  platform::WriteInternalError(w, r, err);
}

// Runs `fn`; a failure goes to writeError.
template <class Fn>
void guarded(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    writeError(w, r, e);
  }
}

// Runs `fn`; a failure goes straight to the internal-error answer.
template <class Fn>
void internalOnly(ResponseWriter& w, const Request& r, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    platform::WriteInternalError(w, r, e);
  }
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  auto bind = [this](void (Handler::*fn)(ResponseWriter&, Request&)) {
    return [this, fn](ResponseWriter& w, Request& req) { (this->*fn)(w, req); };
  };
  r.Get("/stacks", bind(&Handler::listStacks));
  r.Post("/stacks", bind(&Handler::createStack));
  r.Put("/stacks/{id}", bind(&Handler::updateStack));
  r.Delete("/stacks/{id}", bind(&Handler::deleteStack));
  r.Get("/envelopes", bind(&Handler::list));
  r.Post("/envelopes", bind(&Handler::create));
  r.Get("/envelopes/{id}", bind(&Handler::get));
  r.Put("/envelopes/{id}", bind(&Handler::update));
  r.Delete("/envelopes/{id}", bind(&Handler::remove));
  r.Post("/envelopes/{id}/archive", [this](ResponseWriter& w, Request& req) { setArchived(w, req, true); });
  r.Post("/envelopes/{id}/unarchive", [this](ResponseWriter& w, Request& req) { setArchived(w, req, false); });
  r.Post("/envelopes/{id}/zero-from-income", bind(&Handler::zeroFromIncome));
  r.Post("/envelopes/{id}/stuff-from-income", bind(&Handler::stuffFromIncome));
  r.Post("/envelope-transfers", bind(&Handler::transfer));
  r.Get("/budget/ready-to-budget", bind(&Handler::readyToBudget));
}

void Handler::listStacks(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  internalOnly(w, r, [&] { platform::WriteJSON(w, 200, svc_->ListStacks(r.ctx, user.BookID)); });
}

void Handler::createStack(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  stackRequest req;
  if (!decode(w, r, req)) return;
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  guarded(w, r, [&] { platform::WriteJSON(w, 201, svc_->CreateStack(r.ctx, user.BookID, req.name, req.sortOrder)); });
}

void Handler::updateStack(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid stack id");
  if (!id) return;
  stackRequest req;
  if (!decode(w, r, req)) return;
  guarded(w, r, [&] {
    platform::WriteJSON(w, 200,
                        svc_->UpdateStack(r.ctx, user.BookID, *id, req.name, req.sortOrder, req.version, user.ID));
  });
}

void Handler::deleteStack(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid stack id");
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  guarded(w, r, [&] {
    svc_->DeleteStack(r.ctx, user.BookID, *id, version);
    w.WriteHeader(204);
  });
}

void Handler::list(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  internalOnly(w, r, [&] { platform::WriteJSON(w, 200, svc_->List(r.ctx, user.BookID)); });
}

void Handler::create(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  envelopeRequest req;
  if (!decode(w, r, req)) return;
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  auto p = toParams(w, req);
  if (!p) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 201, svc_->Create(r.ctx, user.BookID, *p)); });
}

void Handler::get(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_->Get(r.ctx, user.BookID, *id)); });
}

void Handler::update(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  envelopeRequest req;
  if (!decode(w, r, req)) return;
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  auto p = toParams(w, req);
  if (!p) return;
  p->Version = req.version;
  p->LastModifiedBy = user.ID;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_->Update(r.ctx, user.BookID, *id, *p)); });
}

void Handler::remove(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  int32_t version = 0;
  try {
    version = platform::RequiredVersionParam(r);
  } catch (const platform::Error& e) {
    return platform::WriteError(w, 400, e.Message());
  }
  guarded(w, r, [&] {
    svc_->Delete(r.ctx, user.BookID, *id, version);
    w.WriteHeader(204);
  });
}

void Handler::setArchived(ResponseWriter& w, Request& r, bool archived) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_->SetArchived(r.ctx, user.BookID, *id, archived)); });
}

void Handler::zeroFromIncome(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  guarded(w, r, [&] { platform::WriteJSON(w, 200, svc_->ZeroFromIncome(r.ctx, user.BookID, *id)); });
}

void Handler::stuffFromIncome(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  auto id = pathID(w, r, "invalid envelope id");
  if (!id) return;
  stuffFromIncomeRequest req;
  if (!decode(w, r, req)) return;
  guarded(w, r,
          [&] { platform::WriteJSON(w, 200, svc_->StuffFromIncome(r.ctx, user.BookID, *id, req.amountCents)); });
}

void Handler::transfer(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  transferRequest req;
  if (!decode(w, r, req)) return;
  Uuid from, to;
  try {
    from = platform::ParseUUIDOrThrow(req.fromEnvelopeId);
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid fromEnvelopeId");
  }
  try {
    to = platform::ParseUUIDOrThrow(req.toEnvelopeId);
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid toEnvelopeId");
  }
  guarded(w, r, [&] {
    platform::WriteJSON(w, 201, svc_->Transfer(r.ctx, user.BookID, from, to, req.amountCents, req.date, req.note));
  });
}

void Handler::readyToBudget(ResponseWriter& w, Request& r) {
  const auto& user = auth::UserFromContext(r);
  internalOnly(w, r, [&] {
    platform::WriteJSON(w, 200, readyToBudgetResponse{svc_->ReadyToBudget(r.ctx, user.BookID)});
  });
}

}  // namespace zorv::envelopes
