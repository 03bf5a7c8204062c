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
-- The kept balance and the changes noted beside it and not yet folded in,
-- read in one snapshot: high * 2^32 + low, in numeric, saturated at the ends
-- of the 64-bit range, so stored amounts never make the read fail.
SELECT LEAST(GREATEST((COALESCE(b.balance_high, 0) + COALESCE(c.high, 0)) * 4294967296
                        + COALESCE(b.balance_low, 0) + COALESCE(c.low, 0),
       -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM envelopes e
LEFT JOIN envelope_balances b ON b.envelope_id = e.id
LEFT JOIN LATERAL (
  SELECT SUM(ch.delta_high) AS high, SUM(ch.delta_low) AS low
  FROM envelope_balance_changes ch WHERE ch.envelope_id = e.id
) c ON true
WHERE e.id = :id AND e.book_id = :book_id;

-- name: ListEnvelopeBalances :many
-- The balance of each envelope of the book, as GetEnvelopeBalance reads it.
SELECT e.id,
       LEAST(GREATEST((COALESCE(b.balance_high, 0) + COALESCE(c.high, 0)) * 4294967296
                        + COALESCE(b.balance_low, 0) + COALESCE(c.low, 0),
       -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM envelopes e
LEFT JOIN envelope_balances b ON b.envelope_id = e.id
LEFT JOIN LATERAL (
  SELECT SUM(ch.delta_high) AS high, SUM(ch.delta_low) AS low
  FROM envelope_balance_changes ch WHERE ch.envelope_id = e.id
) c ON true
WHERE e.book_id = :book_id;

-- name: ListIncomeSplitsOldestFirst :many
-- The first :limit of Income's positive splits in the order a move out of
-- Income takes them: by their transaction's date, creation time and id.
-- Read without locks: a caller that rewrites splits locks their
-- transactions first (in id order, as every write of a transaction and its
-- splits does), then reads them again.
SELECT s.id, s.transaction_id, s.amount_cents
FROM income_splits o
JOIN transaction_envelope_allocations s ON s.id = o.split_id
JOIN transactions t ON t.id = o.transaction_id
WHERE o.envelope_id = :envelope_id AND t.book_id = :book_id
ORDER BY o.date, o.created_at, o.transaction_id, o.split_id
LIMIT :limit;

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
