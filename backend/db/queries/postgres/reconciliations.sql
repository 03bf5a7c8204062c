-- name: CompleteReconciliation :one
-- Only a reconciliation in progress is completed; a completed one matches no row.
UPDATE reconciliations
SET completed_at = now()
WHERE id = :id AND book_id = :book_id AND completed_at IS NULL
RETURNING *;

-- name: CreateImportedReconciliationBatch :batchone
INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_start_date,
                             statement_ending_balance_cents, starting_balance_cents, created_by,
                             started_at, completed_at, source)
VALUES (:id, :book_id, :account_id, :statement_date, :statement_start_date,
        :statement_ending_balance_cents, :starting_balance_cents, :created_by,
        :started_at, :completed_at, :source)
RETURNING *;

-- name: ListLatestReconciliationsByAccount :many
SELECT DISTINCT ON (account_id) *
FROM reconciliations
WHERE book_id = :book_id
ORDER BY account_id, statement_date DESC, started_at DESC;

-- name: LockReconciliation :one
-- Held until the caller's transaction ends: a finish and a delete of the
-- same reconciliation take turns.
SELECT * FROM reconciliations WHERE id = :id AND book_id = :book_id
FOR UPDATE;

-- name: LockReconciliationAccount :one
-- The account whose reconciliations are written, its row held until the
-- caller's transaction ends: the writes of one account's reconciliations
-- (start, edits, finish) take turns, each reading the others' rows after
-- they are written. Taken before any reconciliation row. FOR NO KEY UPDATE
-- leaves the key checks of transactions written to the account alone.
SELECT id FROM accounts WHERE id = :id AND book_id = :book_id
FOR NO KEY UPDATE;

-- name: MarkAccountTransactionReconciled :batchexec
-- A finish marks only transactions of the reconciliation's own account.
UPDATE transactions
SET status = 'reconciled', reconciliation_id = :reconciliation_id, reconciled_at = now(), updated_at = now()
WHERE id = :id AND book_id = :book_id AND account_id = :account_id AND status <> 'reconciled';

-- name: MarkTransactionReconciled :exec
UPDATE transactions
SET status = 'reconciled', reconciliation_id = :reconciliation_id, reconciled_at = now(), updated_at = now()
WHERE id = :id AND book_id = :book_id AND status <> 'reconciled';

-- name: MarkTransactionsReconciledBatch :batchexec
UPDATE transactions
SET status = 'reconciled', reconciliation_id = :reconciliation_id, reconciled_at = now(), updated_at = now()
WHERE id = ANY(:column1::uuid[]) AND book_id = :book_id AND status <> 'reconciled';

-- name: SumPostedTransactionsThrough :one
-- What the account's lines other than one (its initial balance) come to on a
-- day as the bank counts them: those not pending, dated on or before it; and
-- the day of the earliest of those lines, pending or not. The sum saturates
-- at the ends of the 64-bit range instead of failing.
SELECT LEAST(GREATEST(COALESCE(SUM(amount_cents) FILTER (WHERE status <> 'pending' AND date <= :date), 0),
                      -9223372036854775808), 9223372036854775807)::bigint AS posted_cents,
       MIN(date) AS earliest_date
FROM transactions
WHERE account_id = :account_id AND book_id = :book_id AND id <> :exclude_id;

-- name: SumTransactionAmountsByIDs :one
-- Every listed row of the account stays locked until the caller's
-- transaction ends, counted or not: a concurrent finish cannot mark one of
-- them between the sum and the marks, and a reconciled one cannot leave its
-- reconciliation meanwhile to be marked uncounted. A row such a finish has
-- just marked is re-read and left out.
WITH listed AS (
  SELECT amount_cents, status FROM transactions
  WHERE id = ANY(:ids::uuid[]) AND book_id = :book_id AND account_id = :account_id
  FOR UPDATE
)
-- The sum saturates at the ends of the 64-bit range instead of failing.
SELECT LEAST(GREATEST(COALESCE(SUM(amount_cents) FILTER (WHERE status <> 'reconciled'), 0),
                      -9223372036854775808), 9223372036854775807)::bigint AS total_cents FROM listed;

-- name: UnreconcileTransactionsByReconciliation :exec
UPDATE transactions
SET status = 'cleared', reconciliation_id = NULL, reconciled_at = NULL, updated_at = now()
WHERE reconciliation_id = :reconciliation_id AND book_id = :book_id;
