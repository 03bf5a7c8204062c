-- Statement imports: batches and their staged rows, the reads of recorded
-- transactions that duplicate detection and the commit need, the writes of a
-- commit, and CSV import profiles.

-- name: CreateImportBatch :one
INSERT INTO import_batches (id, book_id, account_id, source_type, filename, imported_by)
VALUES (:id, :book_id, :account_id, :source_type, :filename, :imported_by)
RETURNING *;

-- name: GetImportBatch :one
SELECT * FROM import_batches
WHERE id = :id AND book_id = :book_id;

-- name: ListOpenImportsForMember :many
SELECT * FROM import_batches
WHERE book_id = :book_id AND imported_by = :imported_by AND status = 'pending_review'
ORDER BY imported_at;

-- name: ListStagedRowsForCommit :many
-- The columns a commit uses, in the order it writes the rows.
SELECT id, raw_date, raw_amount_cents, raw_payee, raw_memo, external_id, matched_transaction_id,
       suggested_envelope_id, excluded
FROM import_staged_transactions
WHERE import_batch_id = :import_batch_id
ORDER BY raw_date, created_at, id;

-- name: ListStagedTransactionsByBatch :many
SELECT * FROM import_staged_transactions
WHERE import_batch_id = :import_batch_id
ORDER BY raw_date, created_at, id;

-- name: GetStagedTransaction :one
SELECT s.* FROM import_staged_transactions s
JOIN import_batches b ON b.id = s.import_batch_id
WHERE s.id = :id AND b.id = :id_2 AND b.book_id = :book_id;

-- name: SetStagedTransactionExcluded :exec
UPDATE import_staged_transactions SET excluded = :excluded WHERE id = :id;

-- name: SetStagedTransactionEnvelope :exec
UPDATE import_staged_transactions SET suggested_envelope_id = :suggested_envelope_id WHERE id = :id;

-- name: ListTransactionsForMatching :many
-- The account's transactions dated within the range, oldest first, each
-- with whether a bank sync recorded it.
SELECT id, external_id, amount_cents, date, posted_date, created_at, payee,
       EXISTS (SELECT 1 FROM simplefin_transaction_ids i WHERE i.transaction_id = transactions.id) AS synced
FROM transactions
WHERE account_id = :account_id AND date BETWEEN :date AND :date_2
ORDER BY created_at, id;

-- name: HoldsExternalIDsOutside :one
-- Whether a transaction of the account dated before :date or after :date_2
-- carries an external id. Each side is read in the index's order and stops
-- at the first such transaction (nearly every imported one has an id).
SELECT CAST(COALESCE((
  SELECT true FROM transactions
  WHERE account_id = :account_id AND date < :date AND external_id IS NOT NULL
  ORDER BY date LIMIT 1
), (
  SELECT true FROM transactions
  WHERE account_id = :account_id AND date > :date_2 AND external_id IS NOT NULL
  ORDER BY date DESC LIMIT 1
), false) AS BOOLEAN) AS held;

-- name: ListExternalIDsByAccount :many
SELECT external_id FROM transactions
WHERE account_id = :account_id AND external_id IS NOT NULL;

-- name: GetCSVImportProfile :one
SELECT * FROM csv_import_profiles
WHERE id = :id AND book_id = :book_id;

-- name: ListCSVImportProfiles :many
SELECT * FROM csv_import_profiles
WHERE book_id = :book_id
ORDER BY name;

-- name: DeleteCSVImportProfile :exec
DELETE FROM csv_import_profiles
WHERE id = :id AND book_id = :book_id;
