-- name: ListReceiptIDsByTransactions :many
SELECT transaction_id, id AS receipt_id FROM receipts
WHERE transaction_id IN (:ids);
