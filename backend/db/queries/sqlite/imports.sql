-- name: SetImportBatchMetadata :exec
UPDATE import_batches
SET raw_metadata = :raw_metadata, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id;

-- name: SetImportBatchStatus :one
UPDATE import_batches
SET status = :status, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: ClaimPendingImportBatch :one
-- Moves a batch out of review only while it is still in review: of two
-- requests that claim one batch, the second waits for the first's
-- transaction and then finds nothing.
UPDATE import_batches
SET status = :status, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id AND status = 'pending_review'
RETURNING *;

-- name: CreateStagedTransaction :batchexec
INSERT INTO import_staged_transactions
  (id, import_batch_id, raw_date, raw_amount_cents, raw_payee, raw_memo, external_id, match_status,
   matched_transaction_id, suggested_envelope_id, excluded)
VALUES (:id, :import_batch_id, :raw_date, :raw_amount_cents, :raw_payee, :raw_memo, :external_id, :match_status,
        :matched_transaction_id, :suggested_envelope_id, :excluded);

-- name: SetStagedTransactionCommitted :batchexec
-- Written as a row of values, so a batch marks many staged rows in one
-- statement (each element names a row of its own).
UPDATE import_staged_transactions
SET committed_transaction_id = v.column2
FROM (VALUES (:id, :committed_transaction_id)) AS v
WHERE import_staged_transactions.id = v.column1;

-- name: ListTransactionsByExternalIDs :many
SELECT id, external_id, amount_cents, date, posted_date, created_at, payee,
       EXISTS (SELECT 1 FROM simplefin_transaction_ids i WHERE i.transaction_id = transactions.id) AS synced
FROM transactions
WHERE account_id = :account_id AND external_id IN (:external_ids)
ORDER BY created_at, id;

-- name: ListImportedLines :many
-- The day and amount each transaction had as the statement line a commit
-- wrote it from (the member may have changed both since).
SELECT committed_transaction_id AS id, raw_date, raw_amount_cents FROM import_staged_transactions
WHERE committed_transaction_id IN (:ids);

-- name: GetTransactionSummaries :many
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.id IN (:ids);

-- name: CreateCommittedTransactionBatch :batchexec
INSERT INTO transactions
  (id, book_id, account_id, date, payee, memo, amount_cents, status, import_batch_id, external_id)
VALUES (:id, :book_id, :account_id, :date, :payee, :memo, :amount_cents, 'cleared', :import_batch_id, :external_id);

-- name: CreateCommittedAllocationBatch :batchexec
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents);

-- name: CreateCommittedSourceBatch :batchexec
INSERT INTO transaction_sources (transaction_id, source) VALUES (:transaction_id, :source);

-- name: AddBatchSources :exec
-- Marks the transactions that the batch's left-out rows matched with the
-- source; a mark already there stays as it is. (The transactions a commit
-- writes are marked as they are written.) One statement over the batch's
-- staged rows, each finding its transaction by key.
INSERT INTO transaction_sources (transaction_id, source)
SELECT t.id, :source
FROM import_staged_transactions s
JOIN transactions t ON t.id = s.matched_transaction_id
WHERE s.import_batch_id = :import_batch_id AND s.committed_transaction_id IS NULL
  AND (s.excluded OR s.raw_amount_cents = 0) AND +t.book_id = :book_id
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: CreateCSVImportProfile :one
INSERT INTO csv_import_profiles (id, book_id, account_id, name, column_mapping, date_format, amount_sign_convention)
VALUES (:id, :book_id, :account_id, :name, :column_mapping, :date_format, :amount_sign_convention)
RETURNING *;

-- name: UpdateCSVImportProfile :one
UPDATE csv_import_profiles
SET name = :name, column_mapping = :column_mapping, date_format = :date_format,
    amount_sign_convention = :amount_sign_convention
WHERE id = :id AND book_id = :book_id
RETURNING *;
