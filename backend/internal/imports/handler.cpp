/*
 * Puts the statement import and CSV profile routes on top of a Service: it reads path ids, bodies
 * and the caller, makes one service call and writes its result. Mount ties routes to the methods
 * and names writeError as the place where a thrown error becomes a status and a message. Methods
 * that take a file's text first call admit for a share of one common byte budget, and decode the
 * body only once they hold it. They then drop the request and the pass before writing the result,
 * an order to keep in any new upload route. The anonymous namespace holds the body types and the
 * small readers they share.
 */
#include "internal/imports/handler.hpp"

#include <boost/describe/class.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/caller.hpp"
#include "internal/platform/core/spare_memory.hpp"
#include "internal/platform/http/routes.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/json.hpp"
#include "internal/platform/values/money.hpp"

namespace zorv::imports {

namespace {

using platform::Request;
using platform::ResponseWriter;

struct previewRequest {
  std::string csvContent;
};
// Boost.Describe sees just the members listed here, so a field added to a request struct must be
// added to its list too, or code that walks the description passes over it. The macro has to stand
// in the namespace of its struct.
BOOST_DESCRIBE_STRUCT(previewRequest, (), (csvContent))

struct ofxImportRequest {
  std::string filename;
  std::string ofxContent;
  std::vector<sectionAssignment> assignments;
  std::vector<std::string> skip;
  std::vector<newAccount> createAccounts;
  std::optional<Uuid> defaultAccountId;
  std::vector<std::string> invert;

  // Gathers what the person decided about the sections of the file. The values go in by position,
  // and skip and invert are both lists of strings: swapping them would still compile and change
  // the meaning.
  [[nodiscard]] sectionAnswers answers() const {
    return sectionAnswers{assignments, skip, createAccounts, defaultAccountId, invert};
  }
};
BOOST_DESCRIBE_STRUCT(ofxImportRequest, (),
                      (filename, ofxContent, assignments, skip, createAccounts, defaultAccountId, invert))

struct multiAccountRequest {
  std::string filename;
  std::string content;
  std::vector<sectionAssignment> assignments;
  std::vector<std::string> skip;
  std::vector<newAccount> createAccounts;
  std::optional<Uuid> defaultAccountId;
  std::optional<Uuid> profileId;
  std::vector<std::string> invert;
  ColumnMapping columnMapping;
  std::string dateFormat;
  std::string amountSignConvention;
  bool invertAmount = false;

  // The same five fields in the same order as for OFX. The mapping, formats, sign settings and
  // profile travel apart from them, in the CreateParams that createAccountsCSV fills.
  [[nodiscard]] sectionAnswers answers() const {
    return sectionAnswers{assignments, skip, createAccounts, defaultAccountId, invert};
  }
};
BOOST_DESCRIBE_STRUCT(multiAccountRequest, (),
                      (filename, content, assignments, skip, createAccounts, defaultAccountId, profileId, invert,
                       columnMapping, dateFormat, amountSignConvention, invertAmount))

struct setEnvelopeRequest {
  // Kept as text rather than as a Uuid, so that optionalID can treat an empty string as none and
  // answer a malformed one with a message naming the field.
  std::optional<std::string> envelopeId;
};
BOOST_DESCRIBE_STRUCT(setEnvelopeRequest, (), (envelopeId))

struct reassignRequest {
  std::string accountId;
  std::string reference;
  std::string institution;
};
BOOST_DESCRIBE_STRUCT(reassignRequest, (), (accountId, reference, institution))

struct commitRequest {
  std::optional<StatementFigures> statement;
};
BOOST_DESCRIBE_STRUCT(commitRequest, (), (statement))

struct profileRequest {
  std::optional<std::string> accountId;
  std::string name;
  ColumnMapping columnMapping;
  std::string dateFormat;
  std::string amountSignConvention;
};
BOOST_DESCRIBE_STRUCT(profileRequest, (), (accountId, name, columnMapping, dateFormat, amountSignConvention))

struct testProfileRequest {
  std::string csvContent;
};
BOOST_DESCRIBE_STRUCT(testProfileRequest, (), (csvContent))

struct previewCSVProfileRequest {
  std::string csvContent;
  // The mapping comes with the body because no saved profile is involved; testProfileRequest
  // carries the text alone, as its route names a profile in the path.
  ColumnMapping columnMapping;
  std::string dateFormat;
  std::string amountSignConvention;
};
BOOST_DESCRIBE_STRUCT(previewCSVProfileRequest, (), (csvContent, columnMapping, dateFormat, amountSignConvention))

struct cancelledAnswer {
  int64_t cancelled = 0;
};
BOOST_DESCRIBE_STRUCT(cancelledAnswer, (), (cancelled))

// The caller: the active book of every operation, the member and its household.
Acceptor callerOf(const Request& r) {
  const auth::AuthenticatedUser& user = auth::RequireUser(r);
  return {user.BookID, user.HouseholdID, user.ID};
}

// An optional identifier of a body: null, absent or empty is none. False
// after answering 400 with `message`.
bool optionalID(ResponseWriter& w, const std::optional<std::string>& text, std::string_view message,
                std::optional<Uuid>& out) {
  // A false result means the answer is already written, so the caller must return at once without
  // writing another. On success `out` may still hold none, which is a valid outcome and not a
  // failure.
  try {
    out = platform::ParseOptionalUUID(text);
    return true;
  } catch (const platform::Error&) {
    platform::WriteError(w, 400, message);
    return false;
  }
}

// The account is an argument of its own because the two callers differ: createProfile passes the
// one parsed from the body, updateProfile passes none. Name, date format and sign convention are
// all text and go by position, so their order matters.
ProfileParams profileParams(const profileRequest& req, std::optional<Uuid> account) {
  return ProfileParams{account, req.name, req.columnMapping, req.dateFormat, req.amountSignConvention};
}

// Statement files in hand at once, by size: a little over one file at the
// default upload limit (25 MB), or many small ones beside a large one.
constexpr int64_t kFileBudget = 32 << 20;
// A file from this size up (or of no announced size) hands the memory kept
// for reuse back before it starts, and the memory it freed once large work
// pauses after its answer.
constexpr int64_t kTrimFrom = 1 << 20;
// A commit of this many rows hands the memory it freed back likewise (about
// what a file of kTrimFrom bytes holds).
constexpr int64_t kTrimFromRows = 20000;
// How long a file waits for its turn before the answer is "busy".
constexpr auto kFileWait = std::chrono::minutes(2);

// The announced size of the body; -1 when none is announced.
int64_t announcedLength(const Request& r) {
  const std::string text = r.headers.Get("Content-Length");
  // n starts at -1 and from_chars leaves it so when nothing parses, as with a missing header read
  // as empty text.
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole header must be one number that fits: "1048576" gives 1048576, while "12abc" stops
  // before the end, "-5" is below zero and a value past int64_t sets an error, so these three give
  // -1. admit treats -1 as a large file, the cautious reading.
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : -1;
}

// A statement upload's body decoded as platform::DecodeBody does it. A
// file's text holding NUL characters is refused with words the person can
// act on: such text comes from a file saved as UTF-16 and read as another
// encoding (the web interface reads UTF-16 files itself).
template <class T>
T decodeStatementBody(Request& r) {
  T v;
  try {
    platform::DecodeJSON(r, v);
  } catch (const platform::Error& e) {
    const std::string& m = e.Message();
    // The quotes are part of each search, so "content" does not match inside "csvContent" and
    // every field needs its own test. The test rests on the wording of the decoder's message: if
    // that changes, or a new file field is not added here, the person gets the general message
    // below instead of the advice about UTF-8.
    const bool fileText = m.find("\"ofxContent\"") != std::string::npos || m.find("\"content\"") != std::string::npos ||
                          m.find("\"csvContent\"") != std::string::npos;
    if (fileText && m.find("NUL character") != std::string::npos) {
      throw platform::Error(platform::ErrBadRequest,
                            "the file's text holds NUL characters, as a file saved as UTF-16 does: send it as UTF-8 "
                            "text");
    }
    // Other decoding errors are replaced by one fixed message, so the decoder's own details do not
    // reach the client.
    throw platform::Error(platform::ErrBadRequest, std::string(platform::ErrInvalidRequestBody.message));
  }
  // The decoded value has the text by now; the raw body is let go before the file is parsed rather
  // than kept alongside it for the whole request.
  r.body.reset();
  return v;
}

}  // namespace

// One gate serves the whole Handler, so previews, account imports and profile tests draw on the
// same budget.
Handler::Handler(Service& svc) : svc_(svc), files_(kFileBudget, kFileWait, platform::kHandlerWaitingLimits) {}

// Takes the caller's share of the file budget. An empty result means the 503 is already written
// and the method must just return. It has to run before the body is decoded, since the size comes
// from the header alone and the point is to wait before the memory is taken.
std::optional<platform::ByteGate::Pass> Handler::admit(ResponseWriter& w, const Request& r) {
  const int64_t bytes = announcedLength(r);
  auto pass = files_.Enter(r.ctx, bytes, files_.Wait(), callerOf(r).HouseholdID.String());
  if (!pass) {
    // Set ahead of the error because headers leave before the body.
    w.Header().Set("Retry-After", "30");
    platform::WriteErrorCode(w, 503, "too many statement files are being imported at once; try again shortly",
                             "import_busy");
    return pass;
  }
  // An unknown size (-1) counts as large here. With the limit at 1048576 bytes, a body of 1048575
  // skips both steps and one of 1048576 takes them.
  if (bytes < 0 || bytes >= kTrimFrom) {
    // What the allocator holds free was handed back when large work last
    // paused, or is this file's to reuse; a kept region (a password hash's
    // work area) may have come since.
    platform::ReleaseKeptMemory();
    // Registered before any decoding, so a later early return or exception in the method cannot
    // skip it.
    w.AfterAnswer(platform::ReleaseSpareMemorySoon);
  }
  return pass;
}

// Rethrows the stored exception to learn its type, then answers by the first match: an import
// already open, then the table, then an internal error. A null pointer, an exception that is not a
// platform::Error and a code without a row all end at the last call.
void writeError(ResponseWriter& w, const Request& r, std::exception_ptr err) {
  struct row {
    const platform::ErrorCode* code;
    int status;
    std::string_view errorCode;
  };
  // The rows are tried from top to bottom and the first match wins, so a more specific code
  // belongs above a broader one. An empty errorCode means the answer carries a message but no
  // machine-readable code.
  static const row kRows[] = {
      {&ErrUnreadableStatement, 400, "unreadable_statement"},
      {&ErrSectionAccountConflict, 400, "section_account_conflict"},
      {&ErrAccountNotFound, 404, {}},
      {&ErrBatchNotFound, 404, {}},
      {&ErrStagedNotFound, 404, {}},
      {&ErrProfileNotFound, 404, {}},
      {&ErrInvalidMapping, 400, {}},
      {&ErrInvalidSignConv, 400, {}},
      {&ErrEmptyImport, 400, {}},
      {&ErrEnvelopeRequired, 400, {}},
      {&ErrLLMDisabled, 400, {}},
      {&ErrInvalidProfilePattern, 400, {}},
      {&ErrInvalidEnvelope, 400, {}},
      {&platform::ErrAmountOutOfRange, 400, {}},
      {&platform::ErrBalanceOutOfRange, 400, {}},
      {&ErrBatchNotPending, 409, {}},
      {&ErrBatchCommitted, 409, "already_committed"},
      {&ErrNoMatchingProfile, 422, {}},
      {&ErrLLMProposalFailed, 502, {}},
  };
  try {
    if (err) std::rethrow_exception(err);
  } catch (const platform::Error& e) {
    // Both the payload and the code must match, as the body is filled from the payload. This case
    // stands outside the table because its answer also names the open batch, its file and its
    // count, which a row cannot carry.
    if (const auto* open = e.Payload<ImportAlreadyOpenError>(); open && e.Is(ErrImportAlreadyOpen)) {
      platform::ErrorResponse body;
      body.error = e.Message();
      body.code = "import_already_open";
      body.openImportId = open->BatchID.String();
      body.openImportFilename = open->Filename;
      body.openImportCount = open->Count;
      return platform::WriteJSON(w, 409, body);
    }
    for (const auto& row : kRows) {
      if (!e.Is(*row.code)) continue;
      // The whole message, with every word the way up added.
      if (row.errorCode.empty()) return platform::WriteError(w, row.status, e.Message());
      return platform::WriteErrorCode(w, row.status, e.Message(), row.errorCode);
    }
  } catch (...) {
  }
  platform::WriteInternalError(w, r, err);
}

void Handler::Mount(platform::Router& r) {
  platform::Routes<Handler> routes(r, *this, writeError);
  routes.Post("/imports/csv/preview", &Handler::preview);
  routes.Post("/accounts/import/ofx", &Handler::createAccountsOFX);
  routes.Post("/accounts/import/csv", &Handler::createAccountsCSV);
  routes.Get("/imports/open", &Handler::listOpenImports);
  routes.Post("/imports/open/cancel", &Handler::cancelOpenImports);
  routes.Get("/imports/{id}", &Handler::get);
  // Exclude and include share one method and differ only in the flag, so the lambdas bind it.
  routes.Post("/imports/{id}/staged/{stagedID}/exclude",
              [](Handler& h, ResponseWriter& w, Request& r) { h.setExcluded(w, r, true); });
  routes.Post("/imports/{id}/staged/{stagedID}/include",
              [](Handler& h, ResponseWriter& w, Request& r) { h.setExcluded(w, r, false); });
  routes.Put("/imports/{id}/staged/{stagedID}/envelope", &Handler::setEnvelope);
  routes.Put("/imports/{id}/account", &Handler::reassignAccount);
  routes.Post("/imports/{id}/commit", &Handler::commit);
  routes.Post("/imports/{id}/cancel", &Handler::cancel);
  // The one route with its own error function: its errors skip the table in writeError.
  routes.Get("/csv-import-profiles", &Handler::listProfiles, platform::WriteInternalError);
  routes.Post("/csv-import-profiles", &Handler::createProfile);
  routes.Put("/csv-import-profiles/{profileID}", &Handler::updateProfile);
  routes.Delete("/csv-import-profiles/{profileID}", &Handler::deleteProfile);
  routes.Post("/csv-import-profiles/{profileID}/test", &Handler::testProfile);
  routes.Post("/imports/csv/preview-profile", &Handler::previewCSVProfile);
}

void Handler::preview(ResponseWriter& w, Request& r) {
  auto pass = admit(w, r);
  if (!pass) return;
  // Decoding stands outside the try, so a bad body is reported as such and does not get the
  // "failed to parse CSV" prefix.
  auto req = decodeStatementBody<previewRequest>(r);
  try {
    const auto result = svc_.Preview(r.ctx, std::exchange(req.csvContent, {}));
    pass.reset();
    platform::WriteJSON(w, 200, result);
  } catch (const platform::Error& e) {
    // A request that was cancelled or ran out of time says nothing about the file, so it must not
    // be blamed on the CSV with a 400. The check has to come before the general answer below.
    if (contextEnded(e)) return platform::WriteInternalError(w, r, std::current_exception());
    platform::WriteError(w, 400, "failed to parse CSV: " + e.Message());
  } catch (...) {
    platform::WriteInternalError(w, r, std::current_exception());
  }
}

// The answers of uploads list every row of the file: they go out as they
// are written. Every statement route gives its pass back once its file has
// been read, before its answer is written: an answer its client is slow to
// take waits in the server's spool, never in the files' gate.
void Handler::createAccountsOFX(ResponseWriter& w, Request& r) {
  auto pass = admit(w, r);
  if (!pass) return;
  // The lambda bounds the life of the request: the file's text is destroyed when it returns,
  // before pass.reset() below. With req in the outer scope, the share would be given back while
  // the text still took memory.
  const auto result = [&] {
    auto req = decodeStatementBody<ofxImportRequest>(r);
    const Acceptor c = callerOf(r);
    return svc_.CreateAccountsFromOFX(r.ctx, c.BookID, c.UserID, req.filename, req.ofxContent, req.answers());
  }();
  pass.reset();
  platform::WriteJSONStreamed(w, 201, result);
}

void Handler::createAccountsCSV(ResponseWriter& w, Request& r) {
  auto pass = admit(w, r);
  if (!pass) return;
  const auto result = [&] {
    auto req = decodeStatementBody<multiAccountRequest>(r);
    const Acceptor c = callerOf(r);
    // The content is moved, not copied, so a large file is not held twice; req.answers() below
    // stays valid because it reads other fields. CreateParams is filled by position, and two
    // neighbours of one type, such as the date format and the sign convention, can be swapped
    // without a compile error.
    CreateParams p{req.filename,     std::move(req.content), req.columnMapping, req.dateFormat,
                   req.amountSignConvention, req.invertAmount, req.profileId};
    return svc_.CreateAccountsFromCSV(r.ctx, c.BookID, c.UserID, std::move(p), req.answers());
  }();
  pass.reset();
  platform::WriteJSONStreamed(w, 201, result);
}

void Handler::listOpenImports(ResponseWriter& w, Request& r) {
  const Acceptor c = callerOf(r);
  platform::WriteJSON(w, 200, svc_.OpenImports(r.ctx, c.BookID, c.UserID));
}

void Handler::cancelOpenImports(ResponseWriter& w, Request& r) {
  const Acceptor c = callerOf(r);
  platform::WriteJSON(w, 200, cancelledAnswer{svc_.CancelOpenImports(r.ctx, c.BookID, c.UserID)});
}

void Handler::get(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import batch id");
  platform::WriteJSONStreamed(w, 200, svc_.Get(r.ctx, callerOf(r).BookID, id));
}

void Handler::setExcluded(ResponseWriter& w, Request& r, bool excluded) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import batch id");
  const Uuid staged = platform::PathUUID(r, "stagedID", "invalid staged transaction id");
  svc_.SetExcluded(r.ctx, callerOf(r).BookID, id, staged, excluded);
  w.WriteHeader(204);
}

void Handler::setEnvelope(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import batch id");
  const Uuid staged = platform::PathUUID(r, "stagedID", "invalid staged transaction id");
  auto req = platform::DecodeBody<setEnvelopeRequest>(r);
  std::optional<Uuid> envelope;
  // Null, absent or empty text passes as none, and the service is then called without an envelope;
  // only malformed text stops here.
  if (!optionalID(w, req.envelopeId, "invalid envelopeId", envelope)) return;
  svc_.SetEnvelope(r.ctx, callerOf(r).BookID, id, staged, envelope);
  w.WriteHeader(204);
}

void Handler::reassignAccount(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import id");
  auto req = platform::DecodeBody<reassignRequest>(r);
  // The account is required here, so it does not go through optionalID, which would let an empty
  // value pass as none.
  const auto account = platform::ParseUUID(req.accountId);
  if (!account) return platform::WriteError(w, 400, "invalid accountId");
  const Acceptor c = callerOf(r);
  platform::WriteJSONStreamed(
      w, 200, svc_.ReassignImport(r.ctx, c.BookID, c.UserID, id, *account, req.reference, req.institution));
}

void Handler::commit(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import batch id");
  commitRequest req;
  // A body is read only when one is announced; one that holds no value is none.
  if (r.headers.Get("Content-Length") != "0") {
    std::string body;
    try {
      body = r.ReadBody();
      if (!platform::TrimSpace(body).empty()) platform::json::DecodeInto(body, req, platform::json::kFirstValue);
    } catch (const std::exception&) {
      return platform::WriteError(w, 400, "invalid request body");
    }
  }
  const CommitResult done = svc_.CommitAndReconcile(r.ctx, callerOf(r), id, req.statement);
  // The row count is known only after the commit, so this is decided here and not up front as in
  // admit. 19999 rows do not trigger it, 20000 do.
  if (done.CommittedCount >= kTrimFromRows) w.AfterAnswer(platform::ReleaseSpareMemorySoon);
  platform::WriteJSONStreamed(w, 200, done);
}

void Handler::cancel(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "id", "invalid import batch id");
  svc_.Cancel(r.ctx, callerOf(r).BookID, id);
  w.WriteHeader(204);
}

void Handler::listProfiles(ResponseWriter& w, Request& r) {
  platform::WriteJSON(w, 200, svc_.ListProfiles(r.ctx, callerOf(r).BookID));
}

void Handler::createProfile(ResponseWriter& w, Request& r) {
  auto req = platform::DecodeBody<profileRequest>(r);
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  std::optional<Uuid> account;
  if (!optionalID(w, req.accountId, "invalid accountId", account)) return;
  platform::WriteJSON(w, 201, svc_.CreateProfile(r.ctx, callerOf(r).BookID, profileParams(req, account)));
}

void Handler::updateProfile(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  auto req = platform::DecodeBody<profileRequest>(r);
  if (req.name.empty()) return platform::WriteError(w, 400, "name is required");
  // An accountId in the body is decoded but not passed on: the service gets none for the account.
  platform::WriteJSON(w, 200, svc_.UpdateProfile(r.ctx, callerOf(r).BookID, id, profileParams(req, std::nullopt)));
}

void Handler::deleteProfile(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  svc_.DeleteProfile(r.ctx, callerOf(r).BookID, id);
  w.WriteHeader(204);
}

void Handler::testProfile(ResponseWriter& w, Request& r) {
  const Uuid id = platform::PathUUID(r, "profileID", "invalid profile id");
  // The id is checked before the wait, so a malformed path is refused without queueing for the
  // budget.
  auto pass = admit(w, r);
  if (!pass) return;
  // The decoded request is a temporary that lives until the end of this statement: its text stays
  // valid during the call and is gone before the pass is given back, as the lambdas do elsewhere.
  const auto result =
      svc_.TestCSVProfile(r.ctx, callerOf(r).BookID, id, decodeStatementBody<testProfileRequest>(r).csvContent);
  pass.reset();
  platform::WriteJSON(w, 200, result);
}

void Handler::previewCSVProfile(ResponseWriter& w, Request& r) {
  auto pass = admit(w, r);
  if (!pass) return;
  const auto result = [&] {
    auto req = decodeStatementBody<previewCSVProfileRequest>(r);
    return svc_.PreviewCSVProfile(r.ctx, req.csvContent, req.columnMapping, req.dateFormat, req.amountSignConvention);
  }();
  pass.reset();
  platform::WriteJSON(w, 200, result);
}

}  // namespace zorv::imports
