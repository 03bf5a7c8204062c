/*
 * Keeps a book's PDF parsing profiles in the database through one class template, written once
 * over the type that runs the queries. The patterns are stored as encoded JSON, the other settings
 * as plain fields. Every row that comes back, also from a create or an update, passes through the
 * same conversion, so callers get what was stored and not an echo of their input. Each query runs
 * inside storage::Run under a name of its own.
 */
#include "internal/imports/pdf/store.hpp"

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/pdf_profiles_statements.hpp"
#include "internal/platform/values/json_rules.hpp"
#include "internal/storage/run.hpp"

namespace zorv::imports {

namespace dbq = db::queries;

namespace {

PDFParsingProfile profileFrom(const db::models::PdfImportProfile& r) {
  PDFParsingProfile p;
  p.ID = r.ID;
  p.Name = r.Name;
  // Patterns that fail to decode throw here, so one such row fails the whole list, not just its
  // own entry.
  try {
    platform::json::DecodeInto(r.Patterns, p.Patterns, platform::json::kLenient);
  } catch (...) {
    platform::RethrowWrapped("unmarshal pdf profile patterns");
  }
  p.SignConvention = r.SignConvention;
  p.SkipZeroAmountRows = r.SkipZeroAmountRows;
  p.AmountsReversed = r.AmountsReversed;
  return p;
}

std::string encodePatterns(const PDFProfilePatterns& p) {
  try {
    return platform::json::Encode(p);
  } catch (...) {
    // Has to leave by throwing: no return follows the catch.
    platform::RethrowWrapped("marshal pdf profile patterns");
  }
}

template <class Queries>
class PDFProfileStoreOf final : public PDFProfileStore {
 public:
  explicit PDFProfileStoreOf(db::Database& database) : q_(Queries::New(database)) {}

  PDFParsingProfile GetPDFProfile(const platform::Context& ctx, Uuid book, Uuid id) override {
    return profileFrom(getRow(ctx, book, id));
  }

  std::vector<PDFParsingProfile> ListPDFProfiles(const platform::Context& ctx, Uuid book) override {
    const auto rows = storage::Run("list pdf import profiles", [&] { return q_.ListPDFImportProfiles(ctx, book); });
    std::vector<PDFParsingProfile> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(profileFrom(r));
    return out;
  }

  PDFParsingProfile CreatePDFProfile(const platform::Context& ctx, Uuid book, const PDFParsingProfile& p) override {
    // Encoded ahead of storage::Run, so a failure is reported as a marshal error and no query
    // starts.
    const auto patterns = encodePatterns(p.Patterns);
    return profileFrom(storage::Run("create pdf import profile", [&] {
      return q_.CreatePDFImportProfile(
          ctx, dbq::CreatePDFImportProfileParams{Uuid::New(), book, p.Name, patterns, p.SignConvention,
                                                 p.SkipZeroAmountRows, p.AmountsReversed});
    }));
  }

  PDFParsingProfile UpdatePDFProfile(const platform::Context& ctx, Uuid book, Uuid id,
                                     const PDFParsingProfile& p) override {
    // Read only for its throw: an id the book lacks ends here, before the update runs.
    getRow(ctx, book, id);
    const auto patterns = encodePatterns(p.Patterns);
    return profileFrom(storage::Run("update pdf import profile", [&] {
      return q_.UpdatePDFImportProfile(
          ctx, dbq::UpdatePDFImportProfileParams{id, book, p.Name, patterns, p.SignConvention, p.SkipZeroAmountRows,
                                                 p.AmountsReversed});
    }));
  }

  void DeletePDFProfile(const platform::Context& ctx, Uuid book, Uuid id) override {
    getRow(ctx, book, id);
    storage::Run("delete pdf import profile", [&] {
      q_.DeletePDFImportProfile(ctx, dbq::GetPDFImportProfileParams{id, book});
    });
  }

 private:
  db::models::PdfImportProfile getRow(const platform::Context& ctx, Uuid book, Uuid id) {
    // Looked up by id and book together, so another book's profile is answered like a missing one.
    return storage::Run("get pdf import profile", storage::NoRow(ErrProfileNotFound), [&] {
      return q_.GetPDFImportProfile(ctx, dbq::GetPDFImportProfileParams{id, book});
    });
  }

  Queries q_;
};

}  // namespace

std::unique_ptr<PDFProfileStore> NewPDFProfileStore(db::Database& database) {
  // The template goes in unbound; MakeRepository supplies its Queries argument.
  return db::MakeRepository<PDFProfileStore, PDFProfileStoreOf, dbq::PdfProfiles>(database);
}

}  // namespace zorv::imports
