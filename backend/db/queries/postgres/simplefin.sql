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

-- name: CreateSyncedTransactions :exec
-- The transactions of bank rows with their splits, marks and identities, in
-- one statement: the kept balance of the account is noted once for them all.
-- Another transaction of the book with the same bank ids is a unique violation.
WITH r AS (
  SELECT * FROM unnest(:ids::uuid[], :dates::text[], :posted_dates::text[], :payees::text[], :memos::text[],
                       :amount_cents::bigint[], :statuses::text[], :allocation_ids::uuid[], :envelope_ids::uuid[],
                       :sfin_ids::text[])
    AS r(id, date, posted_date, payee, memo, amount_cents, status, allocation_id, envelope_id, sfin_id)),
written AS (
  INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
  SELECT r.id, :book_id, :account_id, r.date::date, NULLIF(r.posted_date, '')::date, r.payee, NULLIF(r.memo, ''),
         r.amount_cents, r.status
  FROM r
  RETURNING id),
splits AS (
  INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
  SELECT r.allocation_id, w.id, NULLIF(r.envelope_id, '00000000-0000-0000-0000-000000000000'::uuid), r.amount_cents
  FROM written w JOIN r ON r.id = w.id),
marks AS (
  INSERT INTO transaction_sources (transaction_id, source)
  SELECT w.id, 'simplefin' FROM written w)
INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id, pending, last_reported_at)
SELECT w.id, :book_id, :sfin_account_id, r.sfin_id, r.status = 'pending', :now
FROM written w JOIN r ON r.id = w.id;
