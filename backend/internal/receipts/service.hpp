#pragma once
// The receipt rules: recording a phone's receipt as one split transaction
// (a repeat of the same recording answers what was stored), attaching and
// removing pictures, reading, and the backup entries of a book.

#include <functional>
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

// Runs `fn` with a transactions service and a receipt repository that write
// into one database transaction, committed when fn returns and rolled back
// when it throws.
using Together =
    std::function<void(const Context& ctx, const std::function<void(transactions::Service&, Repository&)>& fn)>;

class Service {
 public:
  // The services must outlive this one. A recording writes its transaction
  // and its receipt through `together`.
  Service(std::unique_ptr<Repository> repo, transactions::Service& txns, accounts::Service& accounts,
          envelopes::Service& envelopes, Together together)
      : repo_(std::move(repo)),
        txns_(txns),
        accounts_(accounts),
        envelopes_(envelopes),
        together_(std::move(together)) {}

  RecordResult Record(const Context& ctx, Uuid book, const RecordParams& p);
  Receipt AttachImages(const Context& ctx, Uuid book, Uuid transaction, Uuid user, const std::vector<Bytes>& images);
  // The receipt as it now is, or nullopt when the receipt itself went with
  // its last picture (a receipt made by attaching pictures).
  std::optional<Receipt> RemoveImage(const Context& ctx, Uuid book, Uuid receipt, int32_t position);
  Receipt Get(const Context& ctx, Uuid book, Uuid receipt);
  Receipt GetByTransaction(const Context& ctx, Uuid book, Uuid transaction);
  std::pair<std::string, Bytes> Image(const Context& ctx, Uuid book, Uuid receipt, int32_t position);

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

  std::unique_ptr<Repository> repo_;
  transactions::Service& txns_;
  accounts::Service& accounts_;
  envelopes::Service& envelopes_;
  Together together_;
};

}  // namespace zorv::receipts
