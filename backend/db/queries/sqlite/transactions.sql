-- name: ClearTransferPartner :exec
-- The other legs of the transaction's transfer group leave the group: run
-- with the deletion of a leg, so no transaction keeps the group of a partner
-- that is gone. Leaving the group is a change of the row: its version rises,
-- so a save made from the paired row is stale. The unary + keeps the planner on the group's index rather
-- than walking every transaction of the book.
UPDATE transactions
SET transfer_group_id = NULL, version = version + 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE transfer_group_id = (SELECT g.transfer_group_id FROM transactions g
                           WHERE g.id = :id AND g.book_id = :book_id)
  AND +book_id = :book_id AND id <> :id;

-- name: ClearTransferPartnersOfAccount :exec
-- The same for every leg of an account that is about to be deleted with its
-- transactions: their partners in the book's other accounts leave the group.
UPDATE transactions
SET transfer_group_id = NULL, version = version + 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE book_id = :book_id AND account_id <> :account_id
  AND transfer_group_id IN (SELECT g.transfer_group_id FROM transactions g
                            WHERE g.account_id = :account_id AND g.book_id = :book_id
                              AND g.transfer_group_id IS NOT NULL);

-- name: CreateTransactionRows :batchexec
-- New transactions without their rows answered back, so a batch writes
-- several a statement (ListTransactionsByIDs reads them afterwards).
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
VALUES (:id, :book_id, :account_id, :date, :posted_date, :payee, :memo, :amount_cents, :status);

-- name: CreateTransactionEnvelopeAllocationRows :batchexec
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents, note)
VALUES (:id, :transaction_id, :envelope_id, :amount_cents, :note);

-- name: ListTransactionsByIDs :many
SELECT * FROM transactions WHERE id IN (:ids) ORDER BY id;

-- name: LockTransactionAmount :one
-- The row's amount and version; the write transaction holds the database.
SELECT amount_cents, version FROM transactions WHERE id = :id;

-- name: LockTransactionAmounts :many
-- The amount and version of each given transaction, by id; the write
-- transaction holds the database.
SELECT id, amount_cents, version FROM transactions WHERE id IN (:ids) ORDER BY id;

-- name: LockTransactionsForPairing :many
-- What a pairing's rules read of the book's transactions among the pair's
-- two ids, in one statement: account and amount, whether each is already a
-- transfer's leg, whether it is its account's initial balance, its
-- account's name and its receipt. The write transaction holds the database.
SELECT t.id, t.account_id, t.amount_cents,
       EXISTS (SELECT 1 FROM transactions p
               WHERE p.transfer_group_id = t.transfer_group_id AND p.id <> t.id) AS transfer_leg,
       COALESCE(a.initial_balance_transaction_id = t.id, 0) AS initial_balance,
       a.name AS account_name, r.id AS receipt_id
FROM transactions t
LEFT JOIN accounts a ON a.id = t.account_id AND a.book_id = t.book_id
LEFT JOIN receipts r ON r.transaction_id = t.id
WHERE t.id IN (:first_id, :second_id) AND t.book_id = :book_id
ORDER BY t.id;

-- name: LockTransactionForEdit :one
-- What an edit's rules read of the transaction, in one statement: its account,
-- status and amount, whether it is a transfer's leg, whether it is its account's
-- initial balance; and the book's Income and Expense envelopes, as
-- GetSystemEnvelopes reads them. The write transaction holds the database.
SELECT t.account_id, t.status, t.amount_cents,
       EXISTS (SELECT 1 FROM transactions p
               WHERE p.transfer_group_id = t.transfer_group_id AND p.id <> t.id) AS transfer_leg,
       COALESCE(a.initial_balance_transaction_id = t.id, 0) AS initial_balance,
       (SELECT e.id FROM envelopes e WHERE e.book_id = t.book_id AND e.system_kind = 'income') AS income_envelope_id,
       (SELECT e.id FROM envelopes e WHERE e.book_id = t.book_id AND e.system_kind = 'expense') AS expense_envelope_id
FROM transactions t
LEFT JOIN accounts a ON a.id = t.account_id AND a.book_id = t.book_id
WHERE t.id = :id AND t.book_id = :book_id;

-- name: GetEarliestTransactionDateExcluding :one
SELECT MIN(date) AS earliest_date
FROM transactions
WHERE account_id = :account_id AND book_id = :book_id AND id <> :id;

-- name: GetTransferPartnerAccountNames :many
SELECT t.id, a.name AS partner_account_name
FROM transactions t
JOIN transactions t2 ON t2.transfer_group_id = t.transfer_group_id AND t2.id <> t.id
JOIN accounts a ON a.id = t2.account_id
WHERE t.id IN (:ids) AND t.transfer_group_id IS NOT NULL;

-- name: ListAllocationsByTransactionIDs :many
-- The splits written by one statement share their creation time; their ids
-- are made in ascending order, so the id keeps them in the order written.
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents
FROM transaction_envelope_allocations tea
WHERE tea.transaction_id IN (:ids)
ORDER BY tea.created_at, tea.id;

-- name: ListNearDuplicateIDs :many
SELECT id FROM transactions
WHERE book_id = :book_id AND account_id = :account_id AND amount_cents = :amount_cents AND id <> :id
  AND date >= date(:near_date, '-2 days') AND date <= date(:near_date, '+2 days')
ORDER BY date, created_at, id;

-- name: ListTransferScanSelection :many
-- The listed transactions of the book that the transfer scan may pair, under
-- the filter of the two statements around it.
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id AND t.id IN (:ids)
  AND t.transfer_group_id IS NULL
  AND t.amount_cents <> 0
  AND (a.initial_balance_transaction_id IS NULL OR a.initial_balance_transaction_id <> t.id)
ORDER BY t.date, t.id;

-- name: SetTransactionTransferGroupBatch :batchone
-- Puts a transaction into a transfer group while it is in none, or its group
-- has no other member (a partner deleted before groups were cleared with
-- it). A transaction still linked to another comes back as no row. Joining
-- a group is a change of the row: its version rises, so a save made from
-- the unpaired row (its envelopes) is stale. The row comes back as written.
UPDATE transactions
SET transfer_group_id = :transfer_group_id, version = version + 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id
  AND (transfer_group_id IS NULL
       OR NOT EXISTS (SELECT 1 FROM transactions o
                      WHERE o.transfer_group_id = transactions.transfer_group_id AND o.id <> transactions.id))
RETURNING *;

-- name: LockTransactionsOfBook :many
-- The book's transactions among the ids, by id; the write transaction holds
-- the database.
SELECT * FROM transactions
WHERE id IN (:ids) AND book_id = :book_id
ORDER BY id;

-- name: RaiseTransactionVersions :many
-- An envelope-only change of each of the book's transactions among the ids,
-- as RaiseTransactionVersion makes one without an expected version.
UPDATE transactions
SET version = version + 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), last_modified_by = :last_modified_by
WHERE id IN (:ids) AND book_id = :book_id
RETURNING id, version, updated_at;

-- name: DeleteAllocationsOfTransactions :exec
-- Every split of the given transactions, in one statement.
DELETE FROM transaction_envelope_allocations WHERE transaction_id IN (:ids);

-- name: RaiseTransactionVersion :one
-- An envelope-only change of the transaction: its version raised, as an
-- edit raises it, while it is at :version (any version when none is given);
-- no row when it is at another or gone. Its status is not consulted.
UPDATE transactions
SET version = version + 1, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND (:version IS NULL OR version = :version)
RETURNING version, updated_at;

-- name: UnreconcileTransaction :execrows
UPDATE transactions
SET status = 'cleared', reconciliation_id = NULL, reconciled_at = NULL, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND status = 'reconciled';

-- name: UpdateTransaction :one
-- A reconciled row is not rewritten, whatever its version: a finish marks
-- its rows without raising their versions.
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
WHERE id = :id AND book_id = :book_id AND version = :version AND status <> 'reconciled'
RETURNING *;

-- name: UpdateMergedTransaction :one
-- A merge's survivor, which may be the one reconciled row of the merge: it
-- stays reconciled in its reconciliation with the summed amount.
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

-- name: ListTransactionSourcesByIDs :many
SELECT transaction_id, source FROM transaction_sources
WHERE transaction_id IN (:ids)
ORDER BY transaction_id, created_at, source;

-- name: ListAccountRegisterPage :many
-- The newest :limit transactions of ListAccountRegister, newest first, each
-- with its place in that order as the columns' stored text (what the next page starts after); a row per split as there.
SELECT t.id, t.date, t.posted_date, t.payee, t.memo, t.amount_cents, t.status, t.reconciliation_id,
       t.created_at, t.updated_at, t.version,
       r.id AS receipt_id,
       CASE WHEN t.transfer_group_id IS NOT NULL THEN
         (SELECT a.name FROM transactions o JOIN accounts a ON a.id = o.account_id
          WHERE o.transfer_group_id = t.transfer_group_id AND o.id <> t.id LIMIT 1)
       END AS transfer_account_name,
       tea.id AS split_id, tea.envelope_id AS split_envelope_id, tea.amount_cents AS split_amount_cents,
       t.date AS key_date, t.created_at AS key_created_at, t.id AS key_id
FROM (SELECT * FROM transactions
      WHERE account_id = :account_id AND (book_id = :book_id) IS TRUE
      ORDER BY date DESC, created_at DESC, id DESC
      LIMIT :limit) t
LEFT JOIN receipts r ON r.transaction_id = t.id AND r.book_id = t.book_id
LEFT JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC, tea.created_at, tea.id;

-- name: ListAccountRegisterPageAfter :many
-- The next :limit transactions after the place given.
SELECT t.id, t.date, t.posted_date, t.payee, t.memo, t.amount_cents, t.status, t.reconciliation_id,
       t.created_at, t.updated_at, t.version,
       r.id AS receipt_id,
       CASE WHEN t.transfer_group_id IS NOT NULL THEN
         (SELECT a.name FROM transactions o JOIN accounts a ON a.id = o.account_id
          WHERE o.transfer_group_id = t.transfer_group_id AND o.id <> t.id LIMIT 1)
       END AS transfer_account_name,
       tea.id AS split_id, tea.envelope_id AS split_envelope_id, tea.amount_cents AS split_amount_cents,
       t.date AS key_date, t.created_at AS key_created_at, t.id AS key_id
FROM (SELECT * FROM transactions
      WHERE account_id = :account_id AND (book_id = :book_id) IS TRUE
        AND (date, created_at, id) < (:key_date, :key_created_at, :key_id)
      ORDER BY date DESC, created_at DESC, id DESC
      LIMIT :limit) t
LEFT JOIN receipts r ON r.transaction_id = t.id AND r.book_id = t.book_id
LEFT JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC, tea.created_at, tea.id;

-- name: SumAccountTransactionsBefore :one
-- The amounts of the account's transactions before the place given (older),
-- added up in two halves that cannot overflow: the high 32 bits of each and
-- the low 32 (see SumAccountTransactions).
SELECT CAST(COALESCE(SUM(amount_cents >> 32), 0) AS BIGINT) AS high,
       CAST(COALESCE(SUM(amount_cents & 4294967295), 0) AS BIGINT) AS low
FROM transactions
WHERE account_id = :account_id AND (book_id = :book_id) IS TRUE
  AND (date, created_at, id) < (:key_date, :key_created_at, :key_id);

-- name: ListTransactionsByHouseholdPage :many
-- The first :limit rows of ListTransactionsByHousehold, each with its place
-- in that order as the columns' stored text (what the next page starts
-- after: compared as stored, whatever form a row's time was written in).
SELECT t.*, a.name AS account_name,
       t.date AS key_date, t.created_at AS key_created_at, t.id AS key_id
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC
LIMIT :limit;

-- name: ListTransactionsByHouseholdPageAfter :many
-- The next :limit rows after the place given.
SELECT t.*, a.name AS account_name,
       t.date AS key_date, t.created_at AS key_created_at, t.id AS key_id
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
  AND (t.date, t.created_at, t.id) < (:key_date, :key_created_at, :key_id)
ORDER BY t.date DESC, t.created_at DESC, t.id DESC
LIMIT :limit;
