-- The review-item statements that write the reported version: text kept
-- byte for byte on SQLite. ON CONFLICT DO NOTHING (not OR IGNORE, which
-- would also swallow a CHECK failure).

-- name: InsertReviewItem :exec
INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id, other_transaction_id, reported)
VALUES (:id, :book_id, :run_id, :kind, :transaction_id, :other_transaction_id, :reported)
ON CONFLICT DO NOTHING;

-- name: DecideReviewItem :one
UPDATE simplefin_review_items SET decision = :decision, decided_at = :now, decided_by = :decided_by
WHERE id = :id AND book_id = :book_id AND (decision = 'undecided' OR :decision = 'undecided')
RETURNING *;

-- name: UpdateReconciledDiff :exec
UPDATE simplefin_review_items
SET reported = :reported, run_id = :run_id, decision = 'undecided', decided_at = NULL, decided_by = NULL
WHERE id = :id AND book_id = :book_id;

-- name: CreateSyncedIdentityBatch :batchexec
-- The identities of new bank transactions (written with the transactions'
-- own statements). Another transaction of the book with the same bank ids is
-- a unique violation.
INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id, pending, last_reported_at)
VALUES (:transaction_id, :book_id, :sfin_account_id, :sfin_id, :pending, :now);
