-- name: UpdateStack :one
UPDATE stacks
SET name = :name,
    sort_order = :sort_order,
    updated_at = now(),
    version = version + 1,
    last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: CreateSystemEnvelope :one
-- No row when the book already has an envelope of this kind.
INSERT INTO envelopes (id, book_id, stack_id, name, allow_negative, system_kind)
VALUES (:id, :book_id, :stack_id, :name, true, :system_kind)
ON CONFLICT (book_id, system_kind) WHERE system_kind IS NOT NULL
DO NOTHING
RETURNING *;

-- name: EnvelopeHasActivity :one
SELECT EXISTS (SELECT 1 FROM transaction_envelope_allocations WHERE envelope_id = :envelope_id::uuid)
    OR EXISTS (SELECT 1 FROM envelope_allocations WHERE envelope_id = :envelope_id::uuid)
    OR EXISTS (SELECT 1 FROM envelope_transfers
               WHERE from_envelope_id = :envelope_id::uuid OR to_envelope_id = :envelope_id::uuid)
    AS has_activity;

-- name: GetEnvelopeBalance :one
-- The sums (numeric) saturate at the ends of the 64-bit range, so stored
-- amounts never make the read fail.
SELECT LEAST(GREATEST(
    COALESCE((SELECT SUM(a.amount_cents) FROM envelope_allocations a WHERE a.envelope_id = e.id), 0)
  + COALESCE((SELECT SUM(t.amount_cents) FROM transaction_envelope_allocations t WHERE t.envelope_id = e.id), 0)
  + COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.to_envelope_id = e.id), 0)
  - COALESCE((SELECT SUM(x.amount_cents) FROM envelope_transfers x WHERE x.from_envelope_id = e.id), 0),
  -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM envelopes e
WHERE e.id = :id AND e.book_id = :book_id;

-- name: ListEnvelopeBalances :many
-- One pass per source table, grouped by envelope, rather than one sum per
-- envelope: splits have no index on their envelope. The sums (numeric)
-- saturate at the ends of the 64-bit range.
WITH book_envelopes AS (
    SELECT id FROM envelopes WHERE book_id = :book_id
),
direct AS (
    SELECT a.envelope_id, SUM(a.amount_cents) AS total
    FROM envelope_allocations a JOIN book_envelopes b ON b.id = a.envelope_id
    GROUP BY a.envelope_id
),
splits AS (
    SELECT t.envelope_id, SUM(t.amount_cents) AS total
    FROM transaction_envelope_allocations t JOIN book_envelopes b ON b.id = t.envelope_id
    GROUP BY t.envelope_id
),
ins AS (
    SELECT x.to_envelope_id AS envelope_id, SUM(x.amount_cents) AS total
    FROM envelope_transfers x JOIN book_envelopes b ON b.id = x.to_envelope_id
    GROUP BY x.to_envelope_id
),
outs AS (
    SELECT x.from_envelope_id AS envelope_id, SUM(x.amount_cents) AS total
    FROM envelope_transfers x JOIN book_envelopes b ON b.id = x.from_envelope_id
    GROUP BY x.from_envelope_id
)
SELECT b.id,
       LEAST(GREATEST(COALESCE(direct.total, 0) + COALESCE(splits.total, 0)
                      + COALESCE(ins.total, 0) - COALESCE(outs.total, 0),
                      -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM book_envelopes b
LEFT JOIN direct ON direct.envelope_id = b.id
LEFT JOIN splits ON splits.envelope_id = b.id
LEFT JOIN ins ON ins.envelope_id = b.id
LEFT JOIN outs ON outs.envelope_id = b.id;

-- name: LockEnvelopeForUpdate :one
-- Serialises the moves out of one envelope until the transaction ends. The
-- lock does not conflict with the key-share locks that inserts naming the
-- envelope take, so two transfers in opposite directions cannot deadlock.
SELECT id FROM envelopes
WHERE id = :id AND book_id = :book_id
FOR NO KEY UPDATE;

-- name: LockEnvelopeForDelete :one
-- The envelope row under the strongest lock: rows that would name it
-- (splits, transfers, allocations) wait until the delete has ended.
SELECT * FROM envelopes
WHERE id = :id AND book_id = :book_id
FOR UPDATE;

-- name: LockEnvelopeForMove :one
-- An envelope a write is about to name (the one a move out of Income or a
-- transfer fills, a split's), under a key-share lock: it waits for a delete
-- of the envelope, and lets transfers and other moves go by.
SELECT * FROM envelopes
WHERE id = :id AND book_id = :book_id
FOR KEY SHARE;

-- name: SetEnvelopeArchived :one
UPDATE envelopes
SET is_archived = :is_archived,
    updated_at = now()
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: UpdateEnvelope :one
UPDATE envelopes
SET stack_id = :stack_id,
    name = :name,
    allow_negative = :allow_negative,
    updated_at = now(),
    version = version + 1,
    last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: GetTotalEnvelopeAllocations :one
SELECT LEAST(GREATEST(COALESCE(SUM(amount_cents), 0), -9223372036854775808), 9223372036854775807)::bigint AS total
FROM envelope_allocations
WHERE book_id = :book_id;

-- name: UpsertEnvelopeFavicon :exec
INSERT INTO envelope_favicons (envelope_id, content_type, data)
VALUES (:envelope_id, :content_type, :data)
ON CONFLICT (envelope_id) DO UPDATE
SET content_type = EXCLUDED.content_type, data = EXCLUDED.data, fetched_at = now();

-- name: UpsertStackFavicon :exec
INSERT INTO stack_favicons (stack_id, content_type, data)
VALUES (:stack_id, :content_type, :data)
ON CONFLICT (stack_id) DO UPDATE
SET content_type = EXCLUDED.content_type, data = EXCLUDED.data, fetched_at = now();
