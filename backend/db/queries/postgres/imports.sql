-- name: SetImportBatchMetadata :exec
UPDATE import_batches
SET raw_metadata = :raw_metadata::jsonb, updated_at = now()
WHERE id = :id AND book_id = :book_id;

-- name: SetImportBatchStatus :one
UPDATE import_batches
SET status = :status, updated_at = now()
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: ClaimPendingImportBatch :one
-- Moves a batch out of review only while it is still in review: of two
-- requests that claim one batch, the second waits for the first's
-- transaction and then finds nothing.
UPDATE import_batches
SET status = :status, updated_at = now()
WHERE id = :id AND book_id = :book_id AND status = 'pending_review'
RETURNING *;

-- name: LockAccountForImportCommit :exec
-- Commits into one account take turns, and with them a bank sync's writes of
-- new lines into it: each reads the bank ids and lines the account holds
-- after the one before has written its own. The lock does not stop the key
-- checks of other writes to the account (FOR NO KEY UPDATE).
SELECT id FROM accounts WHERE id = :id FOR NO KEY UPDATE;

-- name: LockStagedEnvelopesForCommit :exec
-- The envelopes the batch's rows name, under key-share locks in id order,
-- before the rows are read: a delete of one under way ends first (its rows
-- then read without it), and none begins before the commit's splits are in.
SELECT e.id FROM envelopes e
WHERE e.id IN (SELECT s.suggested_envelope_id FROM import_staged_transactions s WHERE s.import_batch_id = :id)
ORDER BY e.id
FOR KEY SHARE OF e;

-- name: CreateStagedTransactions :exec
-- The rows of a batch in one statement, element i of every list making row
-- i; an empty memo, matched transaction or envelope is none.
INSERT INTO import_staged_transactions
  (id, import_batch_id, raw_date, raw_amount_cents, raw_payee, raw_memo, external_id, match_status,
   matched_transaction_id, suggested_envelope_id, excluded)
SELECT r.id, :import_batch_id, r.raw_date::date, r.amount_cents, r.payee, NULLIF(r.memo, ''), r.external_id,
       r.match_status, NULLIF(r.matched, '')::uuid, NULLIF(r.envelope, '')::uuid, r.excluded <> 0
FROM unnest(:ids::uuid[], :raw_dates::text[], :raw_amount_cents::bigint[], :raw_payees::text[], :raw_memos::text[],
            :external_ids::text[], :match_statuses::text[], :matched_transaction_ids::text[],
            :suggested_envelope_ids::text[], :excluded::bigint[])
  AS r(id, raw_date, amount_cents, payee, memo, external_id, match_status, matched, envelope, excluded);

-- name: SetStagedTransactionsCommitted :exec
UPDATE import_staged_transactions s
SET committed_transaction_id = r.transaction_id
FROM unnest(:ids::uuid[], :committed_transaction_ids::uuid[]) AS r(id, transaction_id)
WHERE s.id = r.id;

-- name: ListTransactionsByExternalIDs :many
SELECT id, external_id, amount_cents, date, posted_date, created_at, payee,
       EXISTS (SELECT 1 FROM simplefin_transaction_ids i WHERE i.transaction_id = transactions.id) AS synced
FROM transactions
WHERE account_id = :account_id AND external_id = ANY(:external_ids::text[])
ORDER BY created_at, id;

-- name: ListImportedLines :many
-- The day and amount each transaction had as the statement line a commit
-- wrote it from (the member may have changed both since).
SELECT committed_transaction_id AS id, raw_date, raw_amount_cents FROM import_staged_transactions
WHERE committed_transaction_id = ANY(:ids::uuid[]);

-- name: GetTransactionSummaries :many
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.id = ANY(:ids::uuid[]);

-- name: CreateCommittedTransactions :exec
-- The cleared transactions of a commit in one statement, each marked with the
-- source; an empty memo is none.
WITH written AS (
  INSERT INTO transactions
    (id, book_id, account_id, date, payee, memo, amount_cents, status, import_batch_id, external_id)
  SELECT r.id, :book_id, :account_id, r.date::date, r.payee, NULLIF(r.memo, ''), r.amount_cents, 'cleared',
         :import_batch_id, r.external_id
  FROM unnest(:ids::uuid[], :dates::text[], :payees::text[], :memos::text[], :amount_cents::bigint[],
              :external_ids::text[])
    AS r(id, date, payee, memo, amount_cents, external_id)
  RETURNING id)
INSERT INTO transaction_sources (transaction_id, source)
SELECT w.id, :source FROM written w;

-- name: CreateCommittedAllocations :exec
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
SELECT r.id, r.transaction_id, r.envelope_id, r.amount_cents
FROM unnest(:ids::uuid[], :transaction_ids::uuid[], :envelope_ids::uuid[], :amount_cents::bigint[])
  AS r(id, transaction_id, envelope_id, amount_cents);

-- name: AddBatchSources :exec
-- Marks the transactions the left-out rows of the batch matched with the
-- source (those its commit wrote are marked as they are written); a mark
-- already there stays as it is.
INSERT INTO transaction_sources (transaction_id, source)
SELECT t.id, :source
FROM import_staged_transactions s
JOIN transactions t ON t.id = s.matched_transaction_id
WHERE s.import_batch_id = :import_batch_id AND t.book_id = :book_id
  AND s.committed_transaction_id IS NULL AND (s.excluded OR s.raw_amount_cents = 0)
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: CreateCSVImportProfile :one
INSERT INTO csv_import_profiles (id, book_id, account_id, name, column_mapping, date_format, amount_sign_convention)
VALUES (:id, :book_id, :account_id, :name, :column_mapping::jsonb, :date_format, :amount_sign_convention)
RETURNING *;

-- name: UpdateCSVImportProfile :one
UPDATE csv_import_profiles
SET name = :name, column_mapping = :column_mapping::jsonb, date_format = :date_format,
    amount_sign_convention = :amount_sign_convention
WHERE id = :id AND book_id = :book_id
RETURNING *;
