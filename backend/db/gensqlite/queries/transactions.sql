-- Transactions and their envelope splits.

-- name: AddTransactionSource :exec
INSERT INTO transaction_sources (transaction_id, source)
VALUES (:transaction_id, :source)
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: CreateTransaction :one
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
VALUES (:id, :book_id, :account_id, :date, :posted_date, :payee, :memo, :amount_cents, :status)
RETURNING *;

-- name: CreateTransactionBatch :batchone
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
VALUES (:id, :book_id, :account_id, :date, :posted_date, :payee, :memo, :amount_cents, :status)
RETURNING *;

-- name: CreateTransactionEnvelopeAllocation :one
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note)
RETURNING *;

-- name: CreateTransactionEnvelopeAllocationBatch :batchone
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note)
RETURNING *;

-- name: DeleteTransaction :execrows
DELETE FROM transactions
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: DeleteTransactionEnvelopeAllocations :exec
DELETE FROM transaction_envelope_allocations WHERE transaction_id = :transaction_id;

-- name: GetAllocationForHousehold :one
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents, t.status AS transaction_status
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE tea.id = :id AND t.book_id = :book_id;

-- name: GetTransaction :one
SELECT * FROM transactions
WHERE id = :id AND book_id = :book_id;

-- name: GetTransactionVersion :one
SELECT t.version, t.updated_at, u.id AS modifier_id, u.email AS modifier_email
FROM transactions t
LEFT JOIN users u ON u.id = t.last_modified_by
WHERE t.id = :id AND t.book_id = :book_id;

-- name: GetTransferPartnerAccountNames :many
SELECT t.id, a.name AS partner_account_name
FROM transactions t
JOIN transactions t2 ON t2.transfer_group_id = t.transfer_group_id AND t2.id <> t.id
JOIN accounts a ON a.id = t2.account_id
WHERE t.id IN (:ids) AND t.transfer_group_id IS NOT NULL;

-- name: ListAllocationsByEnvelopeOldestFirst :many
SELECT tea.id, tea.transaction_id, tea.amount_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE tea.envelope_id = :envelope_id AND t.book_id = :book_id
ORDER BY t.date, t.created_at, t.id;

-- name: ListAllocationsByTransactionIDs :many
-- The splits written by one statement share their creation time; their ids
-- are made in ascending order, so the id keeps them in the order written.
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents
FROM transaction_envelope_allocations tea
WHERE tea.transaction_id IN (:ids)
ORDER BY tea.created_at, tea.id;

-- name: ListRecentTransactionsByHousehold :many
SELECT t.*, a.name AS account_name
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC
LIMIT :limit;

-- name: ListTransactionSources :many
SELECT source FROM transaction_sources
WHERE transaction_id = :transaction_id
ORDER BY created_at, source;

-- name: ListTransactionSourcesByBook :many
SELECT ts.transaction_id, ts.source
FROM transaction_sources ts
JOIN transactions t ON t.id = ts.transaction_id
WHERE t.book_id = :book_id
ORDER BY ts.transaction_id, ts.created_at, ts.source;

-- name: ListTransactionsByAccount :many
SELECT * FROM transactions
WHERE account_id = :account_id AND book_id = :book_id
ORDER BY date, created_at, id;

-- name: ListTransactionsByEnvelope :many
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.memo, tea.amount_cents, t.status
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
JOIN accounts a ON a.id = t.account_id
WHERE tea.envelope_id = :envelope_id AND t.book_id = :book_id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC;

-- name: ListTransactionsByHousehold :many
SELECT t.*, a.name AS account_name
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC;

-- name: SetAllocationEnvelope :exec
UPDATE transaction_envelope_allocations
SET envelope_id = :envelope_id
WHERE id = :id;

-- name: UpdateAllocationAmount :exec
UPDATE transaction_envelope_allocations
SET amount_cents = :amount_cents
WHERE id = :id;

-- name: UpdateTransaction :one
UPDATE transactions
SET date = :date,
    posted_date = :posted_date,
    payee = :payee,
    memo = :memo,
    amount_cents = :amount_cents,
    status = :status,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1,
    last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;
