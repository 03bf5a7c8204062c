-- Times are UTC text "YYYY-MM-DD HH:MM:SS.mmm".

-- name: UpdateStack :one
UPDATE stacks
SET name = :name,
    sort_order = :sort_order,
    last_modified_by = :last_modified_by,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: CreateSystemEnvelope :one
-- No row when the book already has an envelope of this kind.
INSERT INTO envelopes (id, book_id, stack_id, name, allow_negative, system_kind)
VALUES (:id, :book_id, :stack_id, :name, 1, :system_kind)
ON CONFLICT (book_id, system_kind) WHERE system_kind IS NOT NULL
DO NOTHING
RETURNING *;

-- name: EnvelopeHasActivity :one
SELECT CAST(
       EXISTS (SELECT 1 FROM transaction_envelope_allocations WHERE envelope_id = :envelope_id)
    OR EXISTS (SELECT 1 FROM envelope_allocations WHERE envelope_id = :envelope_id)
    OR EXISTS (SELECT 1 FROM envelope_transfers
               WHERE from_envelope_id = :envelope_id OR to_envelope_id = :envelope_id)
    AS BOOLEAN) AS has_activity;

-- name: GetEnvelopeBalance :one
-- The kept balance, high * 2^32 + low: the low sum's carry moved into the
-- high one, a high sum past 32 bits saturates at that end of the 64-bit
-- range, so stored amounts never make the read fail.
SELECT CASE WHEN k.high > 2147483647 THEN 9223372036854775807
            WHEN k.high < -2147483648 THEN -9223372036854775807 - 1
            ELSE k.high * 4294967296 + k.low END AS balance_cents
FROM (
  SELECT COALESCE(b.balance_high, 0) + (COALESCE(b.balance_low, 0) >> 32) AS high,
         COALESCE(b.balance_low, 0) & 4294967295 AS low
  FROM envelopes e
  LEFT JOIN envelope_balances b ON b.envelope_id = e.id
  WHERE e.id = :id AND e.book_id = :book_id
) k;

-- name: ListEnvelopeBalances :many
-- The balance of each envelope of the book, as GetEnvelopeBalance reads it.
SELECT k.id,
       CASE WHEN k.high > 2147483647 THEN 9223372036854775807
            WHEN k.high < -2147483648 THEN -9223372036854775807 - 1
            ELSE k.high * 4294967296 + k.low END AS balance_cents
FROM (
  SELECT e.id,
         COALESCE(b.balance_high, 0) + (COALESCE(b.balance_low, 0) >> 32) AS high,
         COALESCE(b.balance_low, 0) & 4294967295 AS low
  FROM envelopes e
  LEFT JOIN envelope_balances b ON b.envelope_id = e.id
  WHERE e.book_id = :book_id
) k;

-- name: ListIncomeSplitsOldestFirst :many
-- The first :limit of Income's positive splits in the order a move out of
-- Income takes them: by their transaction's date, creation time and id.
-- The CROSS JOIN keeps the order's index first: with the planner's
-- statistics taken, the planner otherwise walks the book's transactions in
-- date order to spare the sort.
SELECT s.id, s.transaction_id, s.amount_cents
FROM income_splits o
CROSS JOIN transaction_envelope_allocations s ON s.id = o.split_id
CROSS JOIN transactions t ON t.id = o.transaction_id
WHERE o.envelope_id = :envelope_id AND t.book_id = :book_id
ORDER BY o.date, o.created_at, o.transaction_id, o.split_id
LIMIT :limit;

-- name: LockEnvelopeForUpdate :one
-- SQLite has no row locks: write transactions begin IMMEDIATE, which holds
-- the database's one write lock for the whole move. This only proves that
-- the envelope is in the book.
SELECT id FROM envelopes
WHERE id = :id AND book_id = :book_id;

-- name: LockEnvelopeForDelete :one
-- A plain read inside the delete's IMMEDIATE transaction.
SELECT * FROM envelopes
WHERE id = :id AND book_id = :book_id;

-- name: LockEnvelopeForMove :one
-- A plain read inside the move's IMMEDIATE transaction.
SELECT * FROM envelopes
WHERE id = :id AND book_id = :book_id;

-- name: SetEnvelopeArchived :one
UPDATE envelopes
SET is_archived = :is_archived,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: UpdateEnvelope :one
UPDATE envelopes
SET stack_id = :stack_id,
    name = :name,
    allow_negative = :allow_negative,
    last_modified_by = :last_modified_by,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: GetTotalEnvelopeAllocations :one
SELECT CAST(TOTAL(amount_cents) AS INTEGER) AS total
FROM envelope_allocations
WHERE book_id = :book_id;

-- name: UpsertEnvelopeFavicon :exec
INSERT INTO envelope_favicons (envelope_id, content_type, data)
VALUES (:envelope_id, :content_type, :data)
ON CONFLICT (envelope_id) DO UPDATE
SET content_type = excluded.content_type, data = excluded.data, fetched_at = strftime('%Y-%m-%d %H:%M:%f', 'now');

-- name: UpsertStackFavicon :exec
INSERT INTO stack_favicons (stack_id, content_type, data)
VALUES (:stack_id, :content_type, :data)
ON CONFLICT (stack_id) DO UPDATE
SET content_type = excluded.content_type, data = excluded.data, fetched_at = strftime('%Y-%m-%d %H:%M:%f', 'now');
