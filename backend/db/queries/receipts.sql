-- Receipts recorded with transactions.

-- name: GetReceiptIDByTransaction :one
SELECT id FROM receipts
WHERE transaction_id = :transaction_id AND book_id = :book_id;

-- name: ListReceiptIDsByBook :many
SELECT transaction_id, id AS receipt_id
FROM receipts
WHERE book_id = :book_id;

-- name: CreateReceipt :one
INSERT INTO receipts (id, book_id, transaction_id, client_id, merchant, receipt_date, total_cents, subtotal_cents,
                      tax_cents, tip_cents, currency_symbol, tax_tip_envelope_id, join_confirmed, created_by)
VALUES (:id, :book_id, :transaction_id, :client_id, :merchant, :receipt_date, :total_cents, :subtotal_cents,
        :tax_cents, :tip_cents, :currency_symbol, :tax_tip_envelope_id, :join_confirmed, :created_by)
RETURNING *;

-- name: CreateReceiptLineItem :exec
INSERT INTO receipt_line_items (id, book_id, receipt_id, position, description, price_cents, envelope_id, confidence)
VALUES (:id, :book_id, :receipt_id, :position, :description, :price_cents, :envelope_id, :confidence);

-- name: CreateReceiptImage :exec
INSERT INTO receipt_images (id, book_id, receipt_id, position, content_type, byte_size, data)
VALUES (:id, :book_id, :receipt_id, :position, :content_type, :byte_size, :data);

-- name: GetReceipt :one
SELECT * FROM receipts WHERE id = :id AND book_id = :book_id;

-- name: GetReceiptByClientID :one
SELECT * FROM receipts WHERE client_id = :client_id AND book_id = :book_id;

-- name: GetReceiptByTransaction :one
SELECT * FROM receipts WHERE transaction_id = :transaction_id AND book_id = :book_id;

-- name: ListReceiptLineItems :many
SELECT * FROM receipt_line_items
WHERE receipt_id = :receipt_id AND book_id = :book_id
ORDER BY position;

-- name: ListReceiptImageInfos :many
SELECT id, position, content_type, byte_size FROM receipt_images
WHERE receipt_id = :receipt_id AND book_id = :book_id
ORDER BY position;

-- name: GetReceiptImage :one
SELECT content_type, data FROM receipt_images
WHERE receipt_id = :receipt_id AND position = :position AND book_id = :book_id;

-- name: GetReceiptImagePiece :one
-- A run of a picture's bytes, so that a long one is read a piece at a time.
SELECT substr(data, :start, :count) AS piece FROM receipt_images
WHERE id = :id AND book_id = :book_id;

-- name: DeleteReceiptImage :execrows
DELETE FROM receipt_images
WHERE receipt_id = :receipt_id AND position = :position AND book_id = :book_id;

-- name: DeleteReceipt :execrows
DELETE FROM receipts WHERE id = :id AND book_id = :book_id;

-- name: ListReceiptsByBook :many
SELECT * FROM receipts WHERE book_id = :book_id ORDER BY created_at, id;

-- name: ListReceiptLineItemsByBook :many
SELECT * FROM receipt_line_items WHERE book_id = :book_id ORDER BY receipt_id, position;

-- name: ListReceiptImages :many
SELECT * FROM receipt_images
WHERE receipt_id = :receipt_id AND book_id = :book_id
ORDER BY position;
