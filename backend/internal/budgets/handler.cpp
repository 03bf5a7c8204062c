/*
 * Serves budget line items over HTTP: create, read, update, delete, reorder, the report, and the
 * preview and apply of auto-fill. A handler turns path, query and body into typed values, passes
 * them to the service with the book of the calling user, and writes the result as JSON or a bare
 * 204. Malformed envelope ids are answered with 400 on the spot, while errors that the service
 * throws reach the table in writeError, which picks the status. Helpers that answer by themselves
 * signal it through their return value, and the handler must then stop without writing again.
 */
#include "internal/budgets/handler.hpp"

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::budgets {

namespace {

// The body of create and update.
struct budgetLineItemRequest {
  // Kept as text, so that toParams can answer a malformed id with its own message.
  std::string envelopeId;
  std::optional<std::string> name;
  int64_t amountCents = 0;
  int32_t periodValue = 0;
  std::string periodUnit;
  std::optional<int32_t> fillValue;
  std::optional<std::string> fillUnit;
  std::string startDate;
  std::optional<std::string> endDate;
  // Only update reads it; create ignores what the body says.
  int32_t version = 0;
};
// A new field must be added to this list as well, since the struct's reflection covers only the
// members named here.
BOOST_DESCRIBE_STRUCT(budgetLineItemRequest, (),
                      (envelopeId, name, amountCents, periodValue, periodUnit, fillValue, fillUnit, startDate, endDate,
                       version))

struct reorderRequest {
  // A missing list is treated by reorder as an empty one.
  std::optional<std::vector<std::string>> ids;
};
BOOST_DESCRIBE_STRUCT(reorderRequest, (), (ids))

struct autoFillEntrySelector {
  std::string budgetLineItemId;
  // Passed on as text and not checked here; it is matched against the date of a plan entry.
  std::string date;
};
BOOST_DESCRIBE_STRUCT(autoFillEntrySelector, (), (budgetLineItemId, date))

// No list applies every entry; a list, even an empty one, only those named.
struct autoFillSelectionRequest {
  std::optional<std::vector<autoFillEntrySelector>> entries;
};
BOOST_DESCRIBE_STRUCT(autoFillSelectionRequest, (), (entries))

// The service's input from a body; the version and the modifier are the
// update handler's to set.
std::optional<BudgetLineItemParams> toParams(platform::ResponseWriter& w, const budgetLineItemRequest& b) {
  // An empty result means the 400 has already been written, so the caller returns at once. Only
  // the envelope id is checked here; amounts, periods and dates are copied as they came, and the
  // service's complaints about them are mapped in writeError.
  BudgetLineItemParams p;
  try {
    p.EnvelopeID = platform::ParseUUIDOrThrow(b.envelopeId);
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid envelopeId");
    return std::nullopt;
  }
  p.Name = b.name;
  p.AmountCents = b.amountCents;
  p.PeriodValue = b.periodValue;
  p.PeriodUnit = b.periodUnit;
  p.FillValue = b.fillValue;
  p.FillUnit = b.fillUnit;
  p.StartDate = b.startDate;
  p.EndDate = b.endDate;
  return p;
}

// The optional envelope filter of auto-fill; a malformed one answers 400.
bool autoFillEnvelopeFilter(platform::ResponseWriter& w, const platform::Request& r, std::optional<Uuid>& out) {
  try {
    // Set only when parsing succeeds. On false the response is already written and the caller must
    // return.
    out = platform::ParseOptionalUUID(r.QueryParam("envelopeId"));
    return true;
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, "invalid envelope id");
    return false;
  }
}

// Answers with the error's full message, the words that wrapped it included.
void write400(platform::ResponseWriter& w, const platform::Error& err) { platform::WriteError(w, 400, err.Message()); }
void write404(platform::ResponseWriter& w, const platform::Error& err) { platform::WriteError(w, 404, err.Message()); }

// 405 with the methods the path serves.
platform::Handler notAllowed(std::string allow) {
  // The handler is called long after this function returns, so it owns its copy of the text. The
  // header is set before WriteError, which sends the response.
  return [allow = std::move(allow)](platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Allow", allow);
    platform::WriteError(w, 405, "method not allowed");
  };
}

}  // namespace

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, &Handler::writeError);
  // The list names its own error writer; the other routes use the writeError given above.
  routes.Get("/budget-line-items", &Handler::list, platform::WriteInternalError);
  routes.Post("/budget-line-items", &Handler::create);
  routes.Get("/budget-line-items/report", &Handler::report);
  routes.Put("/budget-line-items/reorder", &Handler::reorder);
  routes.Post("/budget-line-items/auto-fill/preview", &Handler::autoFillPreview);
  routes.Post("/budget-line-items/auto-fill/apply", &Handler::autoFillApply);
  // The literal paths answer every other method themselves, as the router
  // does for a known path, rather than falling through to {id}.
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"})
    r.Handle(method, "/budget-line-items/reorder", notAllowed("PUT"));
  // GET is missing from this list because the report route above serves it, just as PUT is missing
  // from the one for reorder.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"})
    r.Handle(method, "/budget-line-items/report", notAllowed("GET, HEAD"));
  routes.Get("/budget-line-items/{id}", &Handler::get);
  routes.Put("/budget-line-items/{id}", &Handler::update);
  routes.Delete("/budget-line-items/{id}", &Handler::delete_);
}

// Chooses the answer by error code. The table holds the addresses of the shared constants, so a
// new code needs a row here to get its status. A conflict is written from its ConflictError
// payload, so the client can see the current version.
void Handler::writeError(platform::ResponseWriter& w, const platform::Request& r, std::exception_ptr err) {
  platform::WriteErrorFrom(w, r, std::move(err),
                           {
                               {&ErrConflict, platform::WriteConflictOf<ConflictError>},
                               {&ErrNotFound, write404},
                               {&ErrEnvelopeNotFound, write404},
                               {&ErrInvalidAmount, write400},
                               {&ErrIncomeFillNotApplicable, write400},
                               {&ErrInvalidPeriodValue, write400},
                               {&ErrInvalidPeriodUnit, write400},
                               {&ErrInvalidFillValue, write400},
                               {&ErrInvalidFillUnit, write400},
                               {&ErrFillPeriodPartial, write400},
                               {&ErrInvalidDate, write400},
                               {&ErrInvalidDateRange, write400},
                               {&ErrFillExceedsPeriod, write400},
                               {&ErrExpenseEnvelopeNotBudgetable, write400},
                               {&ErrInvalidBucket, write400},
                               {&ErrReorderMismatch, write400},
                               {&ErrPeriodOutOfRange, write400},
                               {&ErrTooManyFills, write400},
                               {&ErrTooManyFillEvents, write400},
                               {&ErrAmountOverflow, write400},
                               {&platform::ErrAmountOutOfRange, write400},
                               {&platform::ErrBalanceOutOfRange, write400},
                           });
}

void Handler::list(platform::ResponseWriter& w, platform::Request& r) {
  // The book comes from the authenticated user here and in the handlers below, not from the path,
  // query or body, so a caller can't name another one.
  platform::WriteJSON(w, 200, svc_.List(r.ctx, auth::RequireUser(r).BookID));
}

void Handler::create(platform::ResponseWriter& w, platform::Request& r) {
  // The version and LastModifiedBy keep their defaults on create, as there is no earlier state to
  // compare with.
  auto body = platform::DecodeBody<budgetLineItemRequest>(r);
  auto p = toParams(w, body);
  if (!p) return;
  platform::WriteJSON(w, 201, svc_.Create(r.ctx, auth::RequireUser(r).BookID, *p));
}

void Handler::report(platform::ResponseWriter& w, platform::Request& r) {
  std::optional<Uuid> envelope;
  try {
    // Caught here rather than through autoFillEnvelopeFilter, whose message is worded differently.
    envelope = platform::ParseOptionalUUID(r.QueryParam("envelopeId"));
  } catch (const platform::Error&) {
    return platform::WriteError(w, 400, "invalid envelopeId");
  }
  std::vector<Uuid> envelopeIDs;
  // A missing and an empty parameter mean the same: the list stays empty.
  const std::string ids = r.QueryParam("envelopeIds").value_or("");
  if (!ids.empty()) envelopeIDs = platform::ParseRequestUUIDList(ids, "invalid envelopeIds");
  // Missing from, to or bucket go on as empty text, which leaves the verdict on them to the
  // service.
  platform::WriteJSON(
      w, 200,
      svc_.ReportFor(r.ctx, auth::RequireUser(r).BookID, envelope, envelopeIDs, r.QueryParam("from").value_or(""),
                     r.QueryParam("to").value_or(""), r.QueryParam("bucket").value_or("")));
}

void Handler::get(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid budget line item id");
  platform::WriteJSON(w, 200, svc_.Get(r.ctx, auth::RequireUser(r).BookID, id));
}

void Handler::update(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid budget line item id");
  auto body = platform::DecodeBody<budgetLineItemRequest>(r);
  auto p = toParams(w, body);
  if (!p) return;
  const auth::AuthenticatedUser& caller = auth::RequireUser(r);
  // The version the client last read lets the service detect a stale edit, which ends as
  // ErrConflict. The modifier is the caller, whatever the body holds.
  p->Version = body.version;
  p->LastModifiedBy = caller.ID;
  platform::WriteJSON(w, 200, svc_.Update(r.ctx, caller.BookID, id, *p));
}

// The underscore is there because delete is a C++ keyword.
void Handler::delete_(platform::ResponseWriter& w, platform::Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid budget line item id");
  const int32_t version = platform::VersionParam(r);
  svc_.Delete(r.ctx, auth::RequireUser(r).BookID, id, version);
  // Reached only if the service didn't throw, so a stale version or unknown id never yields 204.
  w.WriteHeader(204);
}

void Handler::reorder(platform::ResponseWriter& w, platform::Request& r) {
  auto body = platform::DecodeBody<reorderRequest>(r);
  std::vector<Uuid> ids;
  // value_or returns a new vector that the loop keeps alive until it ends. With no ids the loop is
  // skipped and the service receives an empty list.
  for (const std::string& text : body.ids.value_or(std::vector<std::string>{})) {
    ids.push_back(platform::ParseRequestUUID(text, "invalid id in ids"));
  }
  svc_.Reorder(r.ctx, auth::RequireUser(r).BookID, ids);
  w.WriteHeader(204);
}

void Handler::autoFillPreview(platform::ResponseWriter& w, platform::Request& r) {
  std::optional<Uuid> only;
  if (!autoFillEnvelopeFilter(w, r, only)) return;
  platform::WriteJSON(w, 200, svc_.PreviewAutoFill(r.ctx, auth::RequireUser(r).BookID, only));
}

void Handler::autoFillApply(platform::ResponseWriter& w, platform::Request& r) {
  std::optional<Uuid> only;
  if (!autoFillEnvelopeFilter(w, r, only)) return;
  // A body is read when one is declared: a length other than 0, or chunks.
  const auto length = r.headers.Find("Content-Length");
  // With no length and no chunks, or a length of "0", decoding is skipped, so a bare POST applies
  // the whole plan instead of failing on an empty body.
  const bool declared = (length && *length != "0") || r.headers.Has("Transfer-Encoding");
  // Three cases reach the service: absent applies everything, an empty list applies nothing, and a
  // filled one applies what it names. A body without entries leaves this absent.
  std::optional<std::vector<AutoFillEntryKey>> selected;
  if (declared) {
    auto body = platform::DecodeBody<autoFillSelectionRequest>(r);
    if (body.entries) {
      // Done before the loop, so that an empty list in the body stays a list and isn't mistaken
      // for no selection.
      selected.emplace();
      for (const autoFillEntrySelector& s : *body.entries) {
        selected->push_back(
            AutoFillEntryKey{platform::ParseRequestUUID(s.budgetLineItemId, "invalid selected entry"), s.date});
      }
    }
  }
  platform::WriteJSON(w, 200, svc_.ApplyAutoFill(r.ctx, auth::RequireUser(r).BookID, only, selected));
}

}  // namespace zorv::budgets
