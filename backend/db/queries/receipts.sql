-- Receipts recorded with transactions.

-- name: GetReceiptIDByTransaction :one
SELECT id FROM receipts
WHERE transaction_id = :transaction_id AND book_id = :book_id;

-- name: ListReceiptIDsByBook :many
SELECT transaction_id, id AS receipt_id
FROM receipts
WHERE book_id = :book_id;

-- name: ListReceiptIDsByAccount :many
SELECT r.transaction_id, r.id AS receipt_id
FROM receipts r
JOIN transactions t ON t.id = r.transaction_id
WHERE t.account_id = :account_id AND r.book_id = :book_id;
