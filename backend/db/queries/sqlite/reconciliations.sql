-- Dates are "YYYY-MM-DD" text and times "YYYY-MM-DD HH:MM:SS.mmm" UTC text,
-- both compared as text.

-- name: CompleteReconciliation :one
-- Only a reconciliation in progress is completed; a completed one matches no row.
UPDATE reconciliations
SET completed_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id AND completed_at IS NULL
RETURNING *;

-- name: CreateImportedReconciliation :one
INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_start_date,
                             statement_ending_balance_cents, starting_balance_cents, created_by,
                             started_at, completed_at, source)
VALUES (:id, :book_id, :account_id, :statement_date, :statement_start_date,
        :statement_ending_balance_cents, :starting_balance_cents, :created_by,
        :started_at, :completed_at, :source)
RETURNING *;

-- name: ListLatestReconciliationsByAccount :many
-- The row of each account that no other row of the account follows: a later
-- statement date, then a later start, then a greater id.
SELECT r.* FROM reconciliations r
WHERE r.book_id = :book_id
  AND NOT EXISTS (
    SELECT 1 FROM reconciliations o
    WHERE o.account_id = r.account_id AND o.book_id = r.book_id
      AND (o.statement_date > r.statement_date
        OR (o.statement_date = r.statement_date AND o.started_at > r.started_at)
        OR (o.statement_date = r.statement_date AND o.started_at = r.started_at AND o.id > r.id)))
ORDER BY r.account_id;

-- name: LockReconciliation :one
-- The caller's write transaction (BEGIN IMMEDIATE) already holds the
-- database's write lock; this reads the row under it.
SELECT * FROM reconciliations WHERE id = :id AND book_id = :book_id;

-- name: LockReconciliationAccount :one
-- The caller's write transaction (BEGIN IMMEDIATE) already holds the
-- database's write lock; this finds the account under it.
SELECT id FROM accounts WHERE id = :id AND book_id = :book_id;

-- name: MarkAccountTransactionReconciled :batchexec
-- A finish marks only transactions of the reconciliation's own account.
UPDATE transactions
SET status = 'reconciled', reconciliation_id = :reconciliation_id,
    reconciled_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id AND account_id = :account_id AND status != 'reconciled';

-- name: MarkTransactionReconciled :exec
UPDATE transactions
SET status = 'reconciled', reconciliation_id = :reconciliation_id,
    reconciled_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id AND status != 'reconciled';

-- name: SumPostedTransactionsThrough :one
-- What the account's lines other than one (its initial balance) come to on a
-- day as the bank counts them: those not pending, dated on or before it; and
-- the day of the earliest of those lines, pending or not. The sum saturates
-- at the ends of the 64-bit range instead of failing.
SELECT CAST(TOTAL(CASE WHEN status != 'pending' AND date <= :date THEN amount_cents END) AS INTEGER) AS posted_cents,
       MIN(date) AS earliest_date
FROM transactions
WHERE account_id = :account_id AND book_id = :book_id AND id != :exclude_id;

-- name: SumTransactionAmountsByIDs :one
-- The listed ids are found by the primary key: the unary + keeps the planner
-- from walking every transaction of the account instead.
-- The sum saturates at the ends of the 64-bit range instead of failing.
SELECT CAST(TOTAL(amount_cents) AS INTEGER) AS total_cents
FROM transactions
WHERE id IN (:ids) AND +book_id = :book_id AND +account_id = :account_id AND status != 'reconciled';

-- name: UnreconcileTransactionsByReconciliation :exec
UPDATE transactions
SET status = 'cleared', reconciliation_id = NULL, reconciled_at = NULL,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE reconciliation_id = :reconciliation_id AND book_id = :book_id;
