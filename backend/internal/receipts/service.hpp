#pragma once
// The receipt rules: recording a phone's receipt as one split transaction
// (a repeat of the same recording answers what was stored), attaching and
// removing pictures, reading, and the backup entries of a book.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/receipts/repository.hpp"

namespace zorv::accounts {
class Service;
}
namespace zorv::envelopes {
class Service;
}
namespace zorv::transactions {
class Service;
}

namespace zorv::receipts {

using platform::Context;

class Service {
 public:
  // The services must outlive this one.
  Service(std::unique_ptr<Repository> repo, transactions::Service& txns, accounts::Service& accounts,
          envelopes::Service& envelopes)
      : repo_(std::move(repo)), txns_(txns), accounts_(accounts), envelopes_(envelopes) {}

  RecordResult Record(const Context& ctx, Uuid book, const RecordParams& p);
  Receipt AttachImages(const Context& ctx, Uuid book, Uuid transaction, Uuid user, const std::vector<Bytes>& images);
  // The receipt as it now is, or nullopt when the receipt itself went with
  // its last picture (a receipt made by attaching pictures).
  std::optional<Receipt> RemoveImage(const Context& ctx, Uuid book, Uuid receipt, int32_t position);
  Receipt Get(const Context& ctx, Uuid book, Uuid receipt);
  Receipt GetByTransaction(const Context& ctx, Uuid book, Uuid transaction);
  std::pair<std::string, Bytes> Image(const Context& ctx, Uuid book, Uuid receipt, int32_t position);

  // The backup entries of a book.
  std::vector<ExportedReceipt> ExportAll(const Context& ctx, Uuid book);
  // Re-creates backup entries in `book`, their transactions and envelopes
  // mapped from the document's ids; an entry whose transaction is not mapped
  // is skipped. A picture type other than JPEG, PNG or WebP is refused.
  // Pictures hold their bytes (DecodePictures has read their base64).
  void RestoreExported(const Context& ctx, Uuid book, Uuid user, const std::vector<ExportedReceipt>& list,
                       const std::map<Uuid, Uuid>& txnIDs, const std::map<Uuid, Uuid>& envIDs);

 private:
  static void validate(const RecordParams& p);
  void envelopeExists(const Context& ctx, Uuid book, Uuid envelope);
  RecordResult resultFor(const Context& ctx, Uuid book, Receipt r, bool existing);
  void undo(const Context& ctx, Uuid book, const transactions::Transaction& t, bool refund);

  std::unique_ptr<Repository> repo_;
  transactions::Service& txns_;
  accounts::Service& accounts_;
  envelopes::Service& envelopes_;
};

}  // namespace zorv::receipts
