-- Stacks, envelopes, direct allocations and envelope transfers.
-- Every id is made by the server and passed in as :id.

-- name: CreateStack :one
INSERT INTO stacks (id, book_id, name, sort_order)
VALUES (:id, :book_id, :name, :sort_order)
RETURNING *;

-- name: CreateSystemStack :one
-- On a book that already has a stack of this kind the insert turns into an
-- update that changes nothing, so the existing row comes back (locked on PostgreSQL).
INSERT INTO stacks (id, book_id, name, system_kind)
VALUES (:id, :book_id, :name, :system_kind)
ON CONFLICT (book_id, system_kind) WHERE system_kind IS NOT NULL
DO UPDATE SET updated_at = stacks.updated_at
RETURNING *;

-- name: DeleteStack :execrows
DELETE FROM stacks
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: GetStack :one
SELECT * FROM stacks
WHERE id = :id AND book_id = :book_id;

-- name: GetStackVersion :one
SELECT s.version, s.updated_at, u.email AS modifier_email
FROM stacks s
LEFT JOIN users u ON u.id = s.last_modified_by
WHERE s.id = :id AND s.book_id = :book_id;

-- name: ListStacks :many
SELECT * FROM stacks
WHERE book_id = :book_id
ORDER BY sort_order, name;

-- name: CreateEnvelope :one
INSERT INTO envelopes (id, book_id, stack_id, name, allow_negative)
VALUES (:id, :book_id, :stack_id, :name, :allow_negative)
RETURNING *;

-- name: DeleteEnvelope :execrows
DELETE FROM envelopes
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: GetEnvelope :one
SELECT * FROM envelopes
WHERE id = :id AND book_id = :book_id;

-- name: GetEnvelopeVersion :one
SELECT e.version, e.updated_at, u.email AS modifier_email
FROM envelopes e
LEFT JOIN users u ON u.id = e.last_modified_by
WHERE e.id = :id AND e.book_id = :book_id;

-- name: GetSystemEnvelopes :many
SELECT * FROM envelopes
WHERE book_id = :book_id AND system_kind IS NOT NULL;

-- name: ListEnvelopes :many
SELECT * FROM envelopes
WHERE book_id = :book_id
ORDER BY is_archived, sort_order, name;

-- name: ListBooksWithoutSystemRecords :many
-- Every book that lacks its system stack or one of its system envelopes.
SELECT b.id
FROM books b
WHERE NOT EXISTS (SELECT 1 FROM stacks s WHERE s.book_id = b.id AND s.system_kind = :stack_kind)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.book_id = b.id AND e.system_kind = :income_kind)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.book_id = b.id AND e.system_kind = :expense_kind)
ORDER BY b.id;

-- name: ListEnvelopesWithActivity :many
-- Each envelope of the book that a split, a direct allocation or a transfer
-- names: a look-up in each table's index on its envelope, per envelope,
-- rather than a pass over every split of the book.
SELECT e.id
FROM envelopes e
WHERE e.book_id = :book_id
  AND (EXISTS (SELECT 1 FROM transaction_envelope_allocations t WHERE t.envelope_id = e.id)
       OR EXISTS (SELECT 1 FROM envelope_allocations a WHERE a.envelope_id = e.id)
       OR EXISTS (SELECT 1 FROM envelope_transfers x WHERE x.from_envelope_id = e.id)
       OR EXISTS (SELECT 1 FROM envelope_transfers x WHERE x.to_envelope_id = e.id));

-- name: CreateEnvelopeAllocation :one
INSERT INTO envelope_allocations (id, book_id, envelope_id, amount_cents, effective_date, note)
VALUES (:id, :book_id, :envelope_id, :amount_cents, :effective_date, :note)
RETURNING *;

-- name: CreateEnvelopeTransfer :one
INSERT INTO envelope_transfers (id, book_id, from_envelope_id, to_envelope_id, amount_cents, date, note)
VALUES (:id, :book_id, :from_envelope_id, :to_envelope_id, :amount_cents, :date, :note)
RETURNING *;

-- name: ListEnvelopeAllocationsByHousehold :many
SELECT * FROM envelope_allocations
WHERE book_id = :book_id
ORDER BY effective_date, created_at;

-- name: ListEnvelopeTransfersByHousehold :many
SELECT * FROM envelope_transfers
WHERE book_id = :book_id
ORDER BY date, created_at;

-- name: DeleteEnvelopeFavicon :exec
DELETE FROM envelope_favicons WHERE envelope_id = :envelope_id;

-- name: GetEnvelopeFavicon :one
SELECT f.content_type, f.data, f.fetched_at
FROM envelope_favicons f
JOIN envelopes e ON e.id = f.envelope_id
WHERE f.envelope_id = :envelope_id AND e.book_id = :book_id;

-- name: SetEnvelopeFaviconFetchedAt :exec
UPDATE envelopes
SET favicon_fetched_at = :favicon_fetched_at
WHERE id = :id AND book_id = :book_id;

-- name: DeleteStackFavicon :exec
DELETE FROM stack_favicons WHERE stack_id = :stack_id;

-- name: GetStackFavicon :one
SELECT f.content_type, f.data, f.fetched_at
FROM stack_favicons f
JOIN stacks s ON s.id = f.stack_id
WHERE f.stack_id = :stack_id AND s.book_id = :book_id;

-- name: SetStackFaviconFetchedAt :exec
UPDATE stacks
SET favicon_fetched_at = :favicon_fetched_at
WHERE id = :id AND book_id = :book_id;
