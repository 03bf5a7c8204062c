-- Transactions and their envelope splits.

-- name: AddTransactionSource :exec
INSERT INTO transaction_sources (transaction_id, source)
VALUES (:transaction_id, :source)
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: AddTransactionSourceBatch :batchexec
INSERT INTO transaction_sources (transaction_id, source)
VALUES (:transaction_id, :source)
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: CreateImportedTransaction :one
INSERT INTO transactions (id, book_id, account_id, date, payee, memo, amount_cents, status, import_batch_id,
                          external_id, transfer_group_id)
VALUES (:id, :book_id, :account_id, :date, :payee, :memo, :amount_cents, :status, :import_batch_id,
        :external_id, :transfer_group_id)
RETURNING *;

-- name: CreateTransaction :one
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
VALUES (:id, :book_id, :account_id, :date, :posted_date, :payee, :memo, :amount_cents, :status)
RETURNING *;

-- name: CreateTransactionBatch :batchone
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
VALUES (:id, :book_id, :account_id, :date, :posted_date, :payee, :memo, :amount_cents, :status)
RETURNING *;

-- name: MarkInitialBalanceTransaction :execrows
-- A restored transaction that its account names as its initial balance
-- carries the initial balance's mark, as one made by the account does.
UPDATE transactions SET external_id = :external_id
WHERE id = :id AND book_id = :book_id AND account_id = :account_id AND external_id IS NULL;

-- name: CreateTransactionEnvelopeAllocation :one
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note)
RETURNING *;

-- name: CreateTransactionEnvelopeAllocationBatch :batchone
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note)
RETURNING *;

-- name: DeleteTransaction :execrows
-- A reconciled row is not deleted, whatever its version: a finish marks its
-- rows without raising their versions.
DELETE FROM transactions
WHERE id = :id AND book_id = :book_id AND version = :version AND status <> 'reconciled';

-- name: DeleteTransactionEnvelopeAllocations :exec
DELETE FROM transaction_envelope_allocations WHERE transaction_id = :transaction_id;

-- name: DeleteTransactionUnchecked :execrows
-- A merge's deletion, at any version; never of a reconciled row.
DELETE FROM transactions WHERE id = :id AND book_id = :book_id AND status <> 'reconciled';

-- name: GetAllocationForHousehold :one
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents, t.status AS transaction_status
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE tea.id = :id AND t.book_id = :book_id;

-- name: GetTransaction :one
SELECT * FROM transactions
WHERE id = :id AND book_id = :book_id;

-- name: GetTransactionVersion :one
SELECT t.version, t.updated_at, u.id AS modifier_id, u.email AS modifier_email, t.status
FROM transactions t
LEFT JOIN users u ON u.id = t.last_modified_by
WHERE t.id = :id AND t.book_id = :book_id;

-- name: GetTransferPartnerAccountNamesByBook :many
SELECT t.id, a.name AS partner_account_name
FROM transactions t
JOIN transactions t2 ON t2.transfer_group_id = t.transfer_group_id AND t2.id <> t.id
JOIN accounts a ON a.id = t2.account_id
WHERE t.book_id = :book_id AND t.transfer_group_id IS NOT NULL;

-- name: GetTransferPartnerAccountNamesOfEnvelope :many
-- The same for the transactions with a split on the envelope.
SELECT t.id, a.name AS partner_account_name
FROM transactions t
JOIN transactions t2 ON t2.transfer_group_id = t.transfer_group_id AND t2.id <> t.id
JOIN accounts a ON a.id = t2.account_id
WHERE t.id IN (SELECT x.transaction_id FROM transaction_envelope_allocations x WHERE x.envelope_id = :envelope_id)
  AND t.book_id = :book_id AND t.transfer_group_id IS NOT NULL;

-- name: ListAccountRegister :many
-- One account's register, oldest first: a row for each split of each
-- transaction, the splits in the order written (a transaction without splits
-- gives one row whose split columns are NULL), with the transaction's receipt
-- and the account of its transfer's other leg. Only the columns the register
-- shows are read. The book is compared inside IS TRUE, which no index
-- serves, so the planner finds the rows through the account's index rather
-- than walking the book's in the order wanted.
SELECT t.id, t.date, t.posted_date, t.payee, t.memo, t.amount_cents, t.status, t.reconciliation_id,
       t.created_at, t.updated_at, t.version,
       r.id AS receipt_id,
       CASE WHEN t.transfer_group_id IS NOT NULL THEN
         (SELECT a.name FROM transactions o JOIN accounts a ON a.id = o.account_id
          WHERE o.transfer_group_id = t.transfer_group_id AND o.id <> t.id LIMIT 1)
       END AS transfer_account_name,
       tea.id AS split_id, tea.envelope_id AS split_envelope_id, tea.amount_cents AS split_amount_cents
FROM transactions t
LEFT JOIN receipts r ON r.transaction_id = t.id AND r.book_id = t.book_id
LEFT JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
WHERE t.account_id = :account_id AND (t.book_id = :book_id) IS TRUE
ORDER BY t.date, t.created_at, t.id, tea.created_at, tea.id;

-- name: SumAccountTransactions :one
-- The amounts of all the account's transactions (its register's running
-- balance at its newest row), added up in two halves that cannot overflow:
-- the high 32 bits of each (an arithmetic shift) and the low 32; the caller
-- joins them, high * 2^32 + low.
SELECT CAST(COALESCE(SUM(amount_cents >> 32), 0) AS BIGINT) AS high,
       CAST(COALESCE(SUM(amount_cents & 4294967295), 0) AS BIGINT) AS low
FROM transactions
WHERE account_id = :account_id AND (book_id = :book_id) IS TRUE;

-- name: ListAccountRegisterSources :many
-- The sources of one account's transactions in the register's order (see
-- above) and, within a transaction, in the order recorded.
SELECT ts.transaction_id, ts.source
FROM transaction_sources ts
JOIN transactions t ON t.id = ts.transaction_id
WHERE t.account_id = :account_id AND (t.book_id = :book_id) IS TRUE
ORDER BY t.date, t.created_at, t.id, ts.created_at, ts.source;

-- name: ListAllocationsByBook :many
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE t.book_id = :book_id
ORDER BY tea.created_at, tea.id;

-- name: ListAllocationsOfEnvelopeTransactions :many
-- Every split of the transactions with a split on the envelope.
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents
FROM transaction_envelope_allocations tea
WHERE tea.transaction_id IN (
    SELECT x.transaction_id FROM transaction_envelope_allocations x
    JOIN transactions t ON t.id = x.transaction_id
    WHERE x.envelope_id = :envelope_id AND t.book_id = :book_id)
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

-- name: ListTransactionsByEnvelope :many
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.memo, tea.amount_cents, t.status, t.version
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

-- name: ListTransferScanCandidates :many
-- Transactions of the book's other accounts that could be the other leg of a
-- transfer: in no transfer group, not zero, not their account's initial
-- balance, dated from :date to :date_2.
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id AND t.account_id <> :account_id
  AND t.transfer_group_id IS NULL
  AND t.amount_cents <> 0
  AND (a.initial_balance_transaction_id IS NULL OR a.initial_balance_transaction_id <> t.id)
  AND t.date >= :date AND t.date <= :date_2
ORDER BY t.date, t.id;

-- name: ListTransferScanSource :many
-- The account's own transactions that the transfer scan looks for partners of.
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id AND t.account_id = :account_id
  AND t.transfer_group_id IS NULL
  AND t.amount_cents <> 0
  AND (a.initial_balance_transaction_id IS NULL OR a.initial_balance_transaction_id <> t.id)
  AND t.date >= :date AND t.date <= :date_2
ORDER BY t.date, t.id;

-- name: SetAllocationEnvelope :exec
UPDATE transaction_envelope_allocations
SET envelope_id = :envelope_id
WHERE id = :id;

-- name: SuggestEnvelopeForPayeeBatch :batchone
-- For each payee, the envelope of the book's latest transaction with that
-- payee, in any letter case, that names one: its first split with an
-- envelope. The payees are sent together.
SELECT tea.envelope_id
FROM transactions t
JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
WHERE t.book_id = :book_id AND lower(t.payee) = lower(:payee) AND tea.envelope_id IS NOT NULL
-- The payee's index holds its rows latest first: the read stops at the
-- first that has an envelope.
ORDER BY t.date DESC, t.created_at DESC, t.id DESC, tea.created_at, tea.id
LIMIT 1;

-- name: UpdateAllocationAmount :exec
UPDATE transaction_envelope_allocations
SET amount_cents = :amount_cents
WHERE id = :id;
