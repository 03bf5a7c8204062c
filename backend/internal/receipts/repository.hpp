#pragma once
// The storage of receipts, their line items and their pictures. Every read
// and delete is scoped to the book; only Image and ReadImageBase64 read
// picture bytes.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/context.hpp"
#include "internal/receipts/receipts.hpp"

namespace zorv::db {
class Database;
}

namespace zorv::receipts {

class Repository {
 public:
  virtual ~Repository() = default;

  // Adds pictures after the highest stored position; ErrTooManyImages when
  // the receipt would hold more than MaxImages; ErrNotFound without a receipt.
  virtual Receipt AddImages(const platform::Context& ctx, Uuid book, Uuid receipt,
                            const std::vector<ImageInput>& images) = 0;
  // The row, its line items and pictures in one database transaction;
  // ErrDuplicateClientID when a unique key of the row is taken.
  virtual Receipt Create(const platform::Context& ctx, Uuid book, const CreateRow& row,
                         const std::vector<LineItemInput>& items, const std::vector<ImageInput>& images) = 0;
  virtual void Delete(const platform::Context& ctx, Uuid book, Uuid receipt) = 0;
  virtual void DeleteImage(const platform::Context& ctx, Uuid book, Uuid receipt, int32_t position) = 0;
  virtual Receipt Get(const platform::Context& ctx, Uuid book, Uuid receipt) = 0;
  virtual Receipt GetByClientID(const platform::Context& ctx, Uuid book, Uuid clientID) = 0;
  virtual Receipt GetByTransaction(const platform::Context& ctx, Uuid book, Uuid transaction) = 0;
  // (content type, bytes); ErrNotFound when the position holds no picture.
  virtual std::pair<std::string, Bytes> Image(const platform::Context& ctx, Uuid book, Uuid receipt,
                                              int32_t position) = 0;
  // Hands `each` every receipt of the book, oldest first, with its
  // pictures' positions, types and ids (ExportedImage::ID), not their bytes
  // (ReadImageBase64): the receipts and their line items in two
  // statements, then the pictures of one receipt at a time. Reads only.
  virtual void ForEachForExport(const platform::Context& ctx, Uuid book,
                                const std::function<void(ExportedReceipt&)>& each) = 0;
  // Hands `put` the base64 text of the stored picture `image`, a piece at
  // a time, each piece read by a statement of its own: between them `put`
  // may take as long as it needs, holding nothing of the database. A
  // picture is never changed once stored; ErrNotFound when it has gone.
  virtual void ReadImageBase64(const platform::Context& ctx, Uuid book, Uuid image,
                               const std::function<void(std::string_view)>& put) = 0;
  // Whether the picture `image` is still stored (one byte of it read).
  virtual bool ImageStored(const platform::Context& ctx, Uuid book, Uuid image) = 0;
};

std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::receipts
