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

-- name: ListOpenImportsForMember :many
SELECT * FROM import_batches
WHERE book_id = :book_id AND imported_by = :imported_by AND status = 'pending_review'
ORDER BY imported_at;

-- name: CreateStagedTransaction :batchexec
INSERT INTO import_staged_transactions
  (id, import_batch_id, raw_date, raw_amount_cents, raw_payee, raw_memo, external_id, match_status,
   matched_transaction_id, suggested_envelope_id, excluded)
VALUES (:id, :import_batch_id, :raw_date, :raw_amount_cents, :raw_payee, :raw_memo, :external_id, :match_status,
        :matched_transaction_id, :suggested_envelope_id, :excluded);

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

-- name: SetStagedTransactionCommitted :batchexec
-- Written as a row of values, so a batch marks many staged rows in one
-- statement (each element names a row of its own).
UPDATE import_staged_transactions
SET committed_transaction_id = v.column2
FROM (VALUES (:id, :committed_transaction_id)) AS v
WHERE import_staged_transactions.id = v.column1;

-- name: ListTransactionsForMatching :many
-- The account's transactions dated within the range, oldest first.
SELECT id, external_id, amount_cents, date, created_at FROM transactions
WHERE account_id = :account_id AND date BETWEEN :date AND :date_2
ORDER BY created_at, id;

-- name: ListTransactionsByExternalIDs :many
SELECT id, external_id, amount_cents, date, created_at FROM transactions
WHERE account_id = :account_id AND external_id IN (:external_ids)
ORDER BY created_at, id;

-- name: ListExternalIDsByAccount :many
SELECT external_id FROM transactions
WHERE account_id = :account_id AND external_id IS NOT NULL;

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

-- name: AddImportSources :exec
-- Marks each listed transaction of the book with the source; a mark already
-- there stays as it is. The book is checked on the rows the ids find (the
-- unary plus keeps the planner from reading the whole book by its index).
INSERT INTO transaction_sources (transaction_id, source)
SELECT t.id, :source FROM transactions t
WHERE t.id IN (:ids) AND +t.book_id = :book_id
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: CreateCSVImportProfile :one
INSERT INTO csv_import_profiles (id, book_id, account_id, name, column_mapping, date_format, amount_sign_convention)
VALUES (:id, :book_id, :account_id, :name, :column_mapping, :date_format, :amount_sign_convention)
RETURNING *;

-- name: GetCSVImportProfile :one
SELECT * FROM csv_import_profiles
WHERE id = :id AND book_id = :book_id;

-- name: ListCSVImportProfiles :many
SELECT * FROM csv_import_profiles
WHERE book_id = :book_id
ORDER BY name;

-- name: UpdateCSVImportProfile :one
UPDATE csv_import_profiles
SET name = :name, column_mapping = :column_mapping, date_format = :date_format,
    amount_sign_convention = :amount_sign_convention
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: DeleteCSVImportProfile :exec
DELETE FROM csv_import_profiles
WHERE id = :id AND book_id = :book_id;
