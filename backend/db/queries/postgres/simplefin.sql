-- The review-item statements that write the reported version: a JSON
-- document on PostgreSQL.

-- name: InsertReviewItem :exec
-- An item already raised for the same kind and pair (whatever its decision)
-- makes this insert nothing.
INSERT INTO simplefin_review_items (id, book_id, run_id, kind, transaction_id, other_transaction_id, reported)
VALUES (:id, :book_id, :run_id, :kind, :transaction_id, :other_transaction_id, :reported::jsonb)
ON CONFLICT DO NOTHING;

-- name: DecideReviewItem :one
-- Only an undecided item takes a decision; a reset to "undecided" always applies.
UPDATE simplefin_review_items SET decision = :decision, decided_at = :now, decided_by = :decided_by
WHERE id = :id AND book_id = :book_id AND (decision = 'undecided' OR :decision = 'undecided')
RETURNING *;

-- name: UpdateReconciledDiff :exec
UPDATE simplefin_review_items
SET reported = :reported::jsonb, run_id = :run_id, decision = 'undecided', decided_at = NULL, decided_by = NULL
WHERE id = :id AND book_id = :book_id;
