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
-- TOTAL sums in floating point and never fails; the cast saturates at the
-- ends of the 64-bit range, so stored amounts never make the read fail.
SELECT CAST(
    (SELECT TOTAL(a.amount_cents) FROM envelope_allocations a WHERE a.envelope_id = e.id)
  + (SELECT TOTAL(t.amount_cents) FROM transaction_envelope_allocations t WHERE t.envelope_id = e.id)
  + (SELECT TOTAL(x.amount_cents) FROM envelope_transfers x WHERE x.to_envelope_id = e.id)
  - (SELECT TOTAL(x.amount_cents) FROM envelope_transfers x WHERE x.from_envelope_id = e.id)
  AS INTEGER) AS balance_cents
FROM envelopes e
WHERE e.id = :id AND e.book_id = :book_id;

-- name: ListEnvelopeBalances :many
-- One pass per source table, grouped by envelope, rather than one sum per
-- envelope: splits have no index on their envelope. The sums never fail
-- (TOTAL) and saturate at the ends of the 64-bit range (the cast).
WITH book_envelopes AS (
    SELECT id FROM envelopes WHERE book_id = :book_id
),
direct AS (
    SELECT a.envelope_id, TOTAL(a.amount_cents) AS total
    FROM envelope_allocations a JOIN book_envelopes b ON b.id = a.envelope_id
    GROUP BY a.envelope_id
),
splits AS (
    SELECT t.envelope_id, TOTAL(t.amount_cents) AS total
    FROM transaction_envelope_allocations t JOIN book_envelopes b ON b.id = t.envelope_id
    GROUP BY t.envelope_id
),
ins AS (
    SELECT x.to_envelope_id AS envelope_id, TOTAL(x.amount_cents) AS total
    FROM envelope_transfers x JOIN book_envelopes b ON b.id = x.to_envelope_id
    GROUP BY x.to_envelope_id
),
outs AS (
    SELECT x.from_envelope_id AS envelope_id, TOTAL(x.amount_cents) AS total
    FROM envelope_transfers x JOIN book_envelopes b ON b.id = x.from_envelope_id
    GROUP BY x.from_envelope_id
)
SELECT b.id,
       CAST(COALESCE(direct.total, 0) + COALESCE(splits.total, 0)
            + COALESCE(ins.total, 0) - COALESCE(outs.total, 0) AS INTEGER) AS balance_cents
FROM book_envelopes b
LEFT JOIN direct ON direct.envelope_id = b.id
LEFT JOIN splits ON splits.envelope_id = b.id
LEFT JOIN ins ON ins.envelope_id = b.id
LEFT JOIN outs ON outs.envelope_id = b.id;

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
