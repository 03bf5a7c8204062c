-- Reconciliations of an account against a statement, and the reconciliation
-- columns of transactions (status, reconciliation_id, reconciled_at). No
-- statement here changes the version of a reconciliation or a transaction.

-- name: CreateReconciliation :one
INSERT INTO reconciliations (id, book_id, account_id, statement_date, statement_ending_balance_cents,
                             starting_balance_cents, created_by, statement_start_date, source)
VALUES (:id, :book_id, :account_id, :statement_date, :statement_ending_balance_cents,
        :starting_balance_cents, :created_by, :statement_start_date, :source)
RETURNING *;

-- name: DeleteReconciliation :exec
DELETE FROM reconciliations WHERE id = :id AND book_id = :book_id;

-- name: GetLatestCompletedReconciliationBefore :one
SELECT * FROM reconciliations
WHERE account_id = :account_id AND book_id = :book_id
  AND completed_at IS NOT NULL AND statement_date < :statement_date
ORDER BY statement_date DESC, completed_at DESC
LIMIT 1;

-- name: GetReconciliation :one
SELECT * FROM reconciliations WHERE id = :id AND book_id = :book_id;

-- name: ListReconciliationCandidates :many
SELECT * FROM transactions
WHERE account_id = :account_id AND book_id = :book_id
  AND status <> 'reconciled' AND amount_cents <> 0 AND date <= :date
ORDER BY date, created_at, id;

-- name: ListReconciliationsByAccount :many
SELECT * FROM reconciliations
WHERE account_id = :account_id AND book_id = :book_id
ORDER BY statement_date DESC;

-- name: ListTransactionsByReconciliation :many
SELECT * FROM transactions
WHERE reconciliation_id = :reconciliation_id AND book_id = :book_id
ORDER BY date, created_at, id;

-- name: UpdateReconciliationBalances :one
-- A completed reconciliation keeps its dates and balances: it matches no row.
UPDATE reconciliations
SET starting_balance_cents = :starting_balance_cents, statement_ending_balance_cents = :statement_ending_balance_cents
WHERE id = :id AND book_id = :book_id AND completed_at IS NULL
RETURNING *;

-- name: UpdateReconciliationDates :one
-- A completed reconciliation keeps its dates and balances: it matches no row.
UPDATE reconciliations
SET statement_date = :statement_date, statement_start_date = :statement_start_date
WHERE id = :id AND book_id = :book_id AND completed_at IS NULL
RETURNING *;
