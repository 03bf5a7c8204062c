-- Transactions and their envelope splits.

-- name: CreateTransactionEnvelopeAllocation :one
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note)
RETURNING *;

-- name: ListAllocationsByEnvelopeOldestFirst :many
SELECT tea.id, tea.transaction_id, tea.amount_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE tea.envelope_id = :envelope_id AND t.book_id = :book_id
ORDER BY t.date, t.created_at, t.id;

-- name: SetAllocationEnvelope :exec
UPDATE transaction_envelope_allocations
SET envelope_id = :envelope_id
WHERE id = :id;

-- name: UpdateAllocationAmount :exec
UPDATE transaction_envelope_allocations
SET amount_cents = :amount_cents
WHERE id = :id;
