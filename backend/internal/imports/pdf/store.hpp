#pragma once
// The book's PDF import profiles, stored alike on both engines.

#include <memory>
#include <vector>

#include "internal/imports/pdf/profile.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::imports {

class PDFProfileStore {
 public:
  virtual ~PDFProfileStore() = default;
  // ErrProfileNotFound for an id the book lacks.
  virtual PDFParsingProfile GetPDFProfile(const platform::Context& ctx, Uuid book, Uuid id) = 0;
  // Ordered by name.
  virtual std::vector<PDFParsingProfile> ListPDFProfiles(const platform::Context& ctx, Uuid book) = 0;
  // The profile's own id is not used: the stored one gets a new identity.
  virtual PDFParsingProfile CreatePDFProfile(const platform::Context& ctx, Uuid book, const PDFParsingProfile& p) = 0;
  virtual PDFParsingProfile UpdatePDFProfile(const platform::Context& ctx, Uuid book, Uuid id,
                                             const PDFParsingProfile& p) = 0;
  virtual void DeletePDFProfile(const platform::Context& ctx, Uuid book, Uuid id) = 0;
};

std::unique_ptr<PDFProfileStore> NewPDFProfileStore(db::Database& database);

}  // namespace zorv::imports
