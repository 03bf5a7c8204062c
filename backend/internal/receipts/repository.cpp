// The receipts repository, written once over the Queries of either engine.

#include "internal/receipts/repository.hpp"

#include <unordered_map>

#include "db/core/tx.hpp"
#include "db/queries/receipts_statements.hpp"
#include "internal/platform/values/encoding.hpp"
#include "internal/storage/run.hpp"

namespace zorv::receipts {

namespace dbq = db::queries;
namespace models = db::models;

namespace {

// Stores receipts with their line items and pictures, and reads them back as one record. Create
// and AddImages work inside a transaction through a copy of the queries bound to it, while the
// other methods use the shared q_. The methods that return a receipt end in assemble, which adds
// the line items and picture details to the row. Database calls go through storage::Run, which
// names the operation and can turn a missing row or a broken unique key into an error of the
// package. Picture bytes stay out of receipts and exports; Image and ReadImageBase64 fetch them.
std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The bytes of a picture read at a time for a backup: a multiple of three,
// so that the pieces' base64 texts joined are the whole picture's.
constexpr int32_t kPicturePiece = 3 * 64 * 1024;

}  // namespace

// One body for both engines: Queries supplies the statements, and NewRepository picks the
// instance. The database is held by reference and must outlive the repository.
template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Receipt AddImages(const platform::Context& ctx, Uuid book, Uuid receipt,
                    const std::vector<ImageInput>& images) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto q = q_.WithTx(tx);
      // Reading the receipt first makes an unknown id, or one of another book, end in ErrNotFound
      // before anything is inserted.
      auto row = storage::Run("add receipt images", storage::NoRow(ErrNotFound),
                              [&] { return q.GetReceipt(ctx, dbq::GetReceiptParams{receipt, book}); });
      auto stored = storage::Run("add receipt images", [&] {
        return q.ListReceiptImageInfos(ctx, dbq::ListReceiptLineItemsParams{receipt, book});
      });
      // Counts stored and new together: 5 stored and 1 new pass, 5 and 2 are refused as a whole,
      // with none of the new ones kept.
      if (stored.size() + images.size() > MaxImages) throw platform::Error(ErrTooManyImages);
      int32_t next = 0;
      // Goes on from the highest position, not from the count, because removals leave gaps. With
      // positions 0 and 2 stored the next is 3; the count would give 2, which is taken.
      for (const auto& s : stored) next = std::max(next, s.Position + 1);
      storage::Run("add receipt image", [&] {
        for (size_t i = 0; i < images.size(); ++i) insertImage(q, ctx, book, receipt, next + int32_t(i), images[i]);
      });
      return assemble(q, ctx, std::move(row));
    });
  }

  Receipt Create(const platform::Context& ctx, Uuid book, const CreateRow& r, const std::vector<LineItemInput>& items,
                 const std::vector<ImageInput>& images) override {
    return db::InTx(db_, ctx, [&](db::Tx& tx) {
      auto q = q_.WithTx(tx);
      // Only this insert maps a broken unique key to ErrDuplicateClientID, the sign that the
      // client id was recorded before.
      auto row = storage::Run("create receipt", storage::Unique(ErrDuplicateClientID), [&] {
        return q.CreateReceipt(ctx, dbq::CreateReceiptParams{r.ID, book, r.TransactionID, r.ClientID, r.Merchant,
                                                             r.Date, r.TotalCents, r.SubtotalCents, r.TaxCents,
                                                             r.TipCents, r.CurrencySymbol, r.TaxTipEnvelope,
                                                             r.JoinConfirmed, r.CreatedBy});
      });
      storage::Run("create receipt line item", [&] {
        for (size_t i = 0; i < items.size(); ++i) {
          const LineItemInput& it = items[i];
          // The index becomes the position, which keeps the order of the receipt. An absent
          // envelope is stored as absent, not filled with the receipt envelope.
          q.CreateReceiptLineItem(ctx, models::ReceiptLineItem{Uuid::New(), book, r.ID, int32_t(i), it.Description,
                                                               it.PriceCents, it.EnvelopeID, it.Confidence});
        }
      });
      storage::Run("create receipt image", [&] {
        for (size_t i = 0; i < images.size(); ++i) insertImage(q, ctx, book, r.ID, int32_t(i), images[i]);
      });
      return assemble(q, ctx, std::move(row));
    });
  }

  void Delete(const platform::Context& ctx, Uuid book, Uuid receipt) override {
    // The count of deleted rows tells whether the receipt was there; the key holds the book as
    // well, so an id from another book counts as not found.
    if (storage::Run("delete receipt", [&] { return q_.DeleteReceipt(ctx, dbq::GetReceiptParams{receipt, book}); }) ==
        0) {
      throw platform::Error(ErrNotFound);
    }
  }

  // Takes away one picture and nothing else: later positions are not renumbered, and removing an
  // emptied receipt is left to the caller.
  void DeleteImage(const platform::Context& ctx, Uuid book, Uuid receipt, int32_t position) override {
    if (storage::Run("delete receipt image", [&] {
          return q_.DeleteReceiptImage(ctx, dbq::ReceiptImageKey{receipt, position, book});
        }) == 0) {
      throw platform::Error(ErrNotFound);
    }
  }

  Receipt Get(const platform::Context& ctx, Uuid book, Uuid receipt) override {
    auto row = storage::Run("get receipt", storage::NoRow(ErrNotFound),
                            [&] { return q_.GetReceipt(ctx, dbq::GetReceiptParams{receipt, book}); });
    return assemble(q_, ctx, std::move(row));
  }

  // Finds what an earlier recording stored under the client id, the same key whose repeat makes
  // Create throw ErrDuplicateClientID.
  Receipt GetByClientID(const platform::Context& ctx, Uuid book, Uuid clientID) override {
    auto row = storage::Run("get receipt", storage::NoRow(ErrNotFound), [&] {
      return q_.GetReceiptByClientID(ctx, dbq::GetReceiptByClientIDParams{clientID, book});
    });
    return assemble(q_, ctx, std::move(row));
  }

  Receipt GetByTransaction(const platform::Context& ctx, Uuid book, Uuid transaction) override {
    auto row = storage::Run("get receipt", storage::NoRow(ErrNotFound), [&] {
      return q_.GetReceiptByTransaction(ctx, dbq::GetReceiptIDByTransactionParams{transaction, book});
    });
    return assemble(q_, ctx, std::move(row));
  }

  std::pair<std::string, Bytes> Image(const platform::Context& ctx, Uuid book, Uuid receipt,
                                      int32_t position) override {
    auto row = storage::Run("get receipt image", storage::NoRow(ErrNotFound), [&] {
      return q_.GetReceiptImage(ctx, dbq::ReceiptImageKey{receipt, position, book});
    });
    return {std::move(row.ContentType), std::move(row.Data)};
  }

  // Hands over the receipts of a book one at a time. Line items are read in one query and grouped
  // by receipt, while picture details are read per receipt as its turn comes.
  void ForEachForExport(const platform::Context& ctx, Uuid book,
                        const std::function<void(ExportedReceipt&)>& each) override {
    auto rows = storage::Run("list receipts", [&] { return q_.ListReceiptsByBook(ctx, book); });
    auto items = storage::Run("list receipt line items", [&] { return q_.ListReceiptLineItemsByBook(ctx, book); });
    std::unordered_map<Uuid, std::vector<ExportedLineItem>> itemsOf;
    for (auto& it : items) {
      itemsOf[it.ReceiptID].push_back(
          {it.Position, std::move(it.Description), it.PriceCents, it.EnvelopeID, std::move(it.Confidence)});
    }
    items.clear();
    for (auto& r : rows) {
      ExportedReceipt out{r.TransactionID, r.ClientID, std::move(r.Merchant), r.ReceiptDate.String(), r.TotalCents,
                          r.SubtotalCents, r.TaxCents, r.TipCents, std::move(r.CurrencySymbol), r.TaxTipEnvelopeID,
                          r.JoinConfirmed, {}, {}};
      // A receipt without line items has no entry and keeps its empty list. Moving out is fine
      // because a receipt comes up once.
      if (auto at = itemsOf.find(r.ID); at != itemsOf.end()) out.LineItems = std::move(at->second);
      auto images = storage::Run("list receipt images", [&] {
        return q_.ListReceiptImageInfos(ctx, dbq::ListReceiptLineItemsParams{r.ID, book});
      });
      for (auto& im : images) {
        ExportedImage& e = out.Images.emplace_back();
        e.Position = im.Position;
        e.ContentType = std::move(im.ContentType);
        // Data stays empty here; the id lets the caller fetch the bytes through ReadImageBase64
        // when the picture is written.
        e.ID = im.ID;
      }
      // The record lives for this call alone, so the callee must copy or move out what it wants to
      // keep.
      each(out);
    }
  }

  // Passes on the base64 text piece by piece, so one piece is held in memory and not the picture.
  // If a later read fails, put has already received the text before it.
  void ReadImageBase64(const platform::Context& ctx, Uuid book, Uuid image,
                       const std::function<void(std::string_view)>& put) override {
    for (int32_t at = 0;; at += kPicturePiece) {
      const Bytes piece = storage::Run("read receipt image", storage::NoRow(ErrNotFound), [&] {
        // Offsets into the stored bytes count from 1, hence at + 1.
        return q_.GetReceiptImagePiece(ctx, dbq::GetReceiptImagePieceParams{image, book, at + 1, kPicturePiece});
      });
      if (!piece.empty()) put(platform::Base64StdEncode(asText(piece)));
      // A short piece is the last. 200000 bytes come as 196608 and 3392; exactly 196608 bytes need
      // a second read, which is empty, puts nothing and ends the loop.
      if (piece.size() < static_cast<std::size_t>(kPicturePiece)) return;
    }
  }

  // Reads a single byte to learn whether the picture can be read, without loading it. A row with
  // no bytes counts as not stored.
  bool ImageStored(const platform::Context& ctx, Uuid book, Uuid image) override {
    try {
      return !storage::Run("read receipt image", storage::NoRow(ErrNotFound), [&] {
                return q_.GetReceiptImagePiece(ctx, dbq::GetReceiptImagePieceParams{image, book, 1, 1});
              }).empty();
    } catch (const platform::Error& e) {
      if (e.Is(ErrNotFound)) return false;
      // Other errors go on to the caller, so a failing database is not taken for a missing
      // picture.
      throw;
    }
  }

 private:
  // Generic over the query object so that it writes through the transaction's queries. The size is
  // stored beside the bytes, so listings can give it without reading them.
  template <class Q>
  static void insertImage(Q& q, const platform::Context& ctx, Uuid book, Uuid receipt, int32_t position,
                          const ImageInput& im) {
    q.CreateReceiptImage(ctx, models::ReceiptImage{Uuid::New(), book, receipt, position, im.ContentType,
                                                   static_cast<int32_t>(im.Data.size()), im.Data});
  }

  // Takes the query object of its caller: inside a transaction it thus sees the rows just
  // inserted. The row comes by value because its strings are moved into the result.
  template <class Q>
  static Receipt assemble(Q& q, const platform::Context& ctx, models::Receipt row) {
    auto items = storage::Run("list receipt line items", [&] {
      return q.ListReceiptLineItems(ctx, dbq::ListReceiptLineItemsParams{row.ID, row.BookID});
    });
    auto images = storage::Run("list receipt images", [&] {
      return q.ListReceiptImageInfos(ctx, dbq::ListReceiptLineItemsParams{row.ID, row.BookID});
    });
    Receipt out;
    out.ID = row.ID;
    out.TransactionID = row.TransactionID;
    out.ClientID = row.ClientID;
    out.Merchant = std::move(row.Merchant);
    out.Date = row.ReceiptDate.String();
    out.TotalCents = row.TotalCents;
    out.SubtotalCents = row.SubtotalCents;
    out.TaxCents = row.TaxCents;
    out.TipCents = row.TipCents;
    out.CurrencySymbol = std::move(row.CurrencySymbol);
    out.JoinConfirmed = row.JoinConfirmed;
    // The mode is not a column of its own but follows from the envelope: set means all tax and tip
    // went there, absent means they were spread in proportion.
    out.TaxTip = row.TaxTipEnvelopeID ? TaxTipOut{"envelope", row.TaxTipEnvelopeID} : TaxTipOut{"proportional", {}};
    out.LineItems.reserve(items.size());
    for (auto& it : items) {
      out.LineItems.push_back(
          {it.Position, std::move(it.Description), it.PriceCents, it.EnvelopeID, std::move(it.Confidence)});
    }
    out.Images.reserve(images.size());
    for (auto& im : images) out.Images.push_back({im.ID, im.Position, std::move(im.ContentType), im.ByteSize});
    out.CreatedAt = row.CreatedAt;
    return out;
  }

  db::Database& db_;
  Queries q_;
};

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, dbq::Receipts>(database);
}

}  // namespace zorv::receipts
