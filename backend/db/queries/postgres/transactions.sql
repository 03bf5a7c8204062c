-- name: CreateTransactions :many
-- The rows of a batch in one statement, element i of every list making row
-- i, so the kept balances are noted and folded once for the whole batch
-- rather than once a row. An empty posted date is none; a memo is none where
-- its flag is 0.
INSERT INTO transactions (id, book_id, account_id, date, posted_date, payee, memo, amount_cents, status)
SELECT r.id, r.book_id, r.account_id, r.date::date, NULLIF(r.posted_date, '')::date, r.payee,
       CASE WHEN r.has_memo <> 0 THEN r.memo END, r.amount_cents, r.status
FROM unnest(:ids::uuid[], :book_ids::uuid[], :account_ids::uuid[], :dates::text[], :posted_dates::text[],
            :payees::text[], :memos::text[], :has_memos::bigint[], :amount_cents::bigint[], :statuses::text[])
  AS r(id, book_id, account_id, date, posted_date, payee, memo, has_memo, amount_cents, status)
RETURNING *;

-- name: CreateTransactionEnvelopeAllocations :many
-- The splits of a batch in one statement; an empty envelope is none.
INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
SELECT r.id, r.transaction_id, NULLIF(r.envelope_id, '')::uuid, r.amount_cents
FROM unnest(:ids::uuid[], :transaction_ids::uuid[], :envelope_ids::text[], :amount_cents::bigint[])
  AS r(id, transaction_id, envelope_id, amount_cents)
RETURNING *;

-- name: AddTransactionSources :exec
-- The source marks of a batch in one statement; a mark already there stays.
INSERT INTO transaction_sources (transaction_id, source)
SELECT r.transaction_id, r.source
FROM unnest(:transaction_ids::uuid[], :sources::text[]) AS r(transaction_id, source)
ON CONFLICT (transaction_id, source) DO NOTHING;

-- name: ClearTransferPartner :exec
-- The other legs of the transaction's transfer group leave the group: run
-- with the deletion of a leg, so no transaction keeps the group of a partner
-- that is gone. Leaving the group is a change of the row: its version rises,
-- so a save made from the paired row is stale. The book is compared inside IS TRUE, which no index
-- serves, so the planner stays on the group's index rather than walking
-- every transaction of the book.
UPDATE transactions
SET transfer_group_id = NULL, version = version + 1, updated_at = now()
WHERE transfer_group_id = (SELECT g.transfer_group_id FROM transactions g
                           WHERE g.id = :id AND g.book_id = :book_id)
  AND (book_id = :book_id) IS TRUE AND id <> :id;

-- name: ClearTransferPartnersOfAccount :exec
-- The same for every leg of an account that is about to be deleted with its
-- transactions: their partners in the book's other accounts leave the group.
UPDATE transactions
SET transfer_group_id = NULL, version = version + 1, updated_at = now()
WHERE book_id = :book_id AND account_id <> :account_id
  AND transfer_group_id IN (SELECT g.transfer_group_id FROM transactions g
                            WHERE g.account_id = :account_id AND g.book_id = :book_id
                              AND g.transfer_group_id IS NOT NULL);

-- name: LockTransferGroup :many
-- The transaction and the other legs of its transfer group, their rows
-- locked in id order. A leg's deletion clears the group from the other
-- legs: two deletions of legs of one group then take the same locks in the
-- same order instead of each holding its own leg while it waits for the other.
-- The book is compared inside IS TRUE, which no index serves, so the planner
-- stays on the key and the group's index.
SELECT id FROM transactions
WHERE (id = :id OR transfer_group_id = (SELECT g.transfer_group_id FROM transactions g
                                        WHERE g.id = :id AND g.book_id = :book_id))
  AND (book_id = :book_id) IS TRUE
ORDER BY id
FOR UPDATE;

-- name: LockTransactionAmount :one
-- The row's amount and version, its row locked until the end of the
-- transaction, so that splits written next match the amount.
SELECT amount_cents, version FROM transactions WHERE id = :id FOR UPDATE;

-- name: LockTransactionAmounts :many
-- The amount and version of each given transaction, their rows locked in id
-- order until the end of the transaction; one statement for all.
SELECT id, amount_cents, version FROM transactions WHERE id = ANY(:ids::uuid[]) ORDER BY id FOR UPDATE;

-- name: LockTransactionsForPairing :many
-- What a pairing's rules read of the book's transactions among the pair's
-- two ids (scalar parameters: the plan is kept from one pairing to the
-- next), in one statement, their rows locked in id order: account and amount, whether
-- each is already a transfer's leg, whether it is its account's initial
-- balance, its account's name and its receipt.
SELECT t.id, t.account_id, t.amount_cents,
       EXISTS (SELECT 1 FROM transactions p
               WHERE p.transfer_group_id = t.transfer_group_id AND p.id <> t.id) AS transfer_leg,
       COALESCE(a.initial_balance_transaction_id = t.id, false) AS initial_balance,
       a.name AS account_name, r.id AS receipt_id
FROM transactions t
LEFT JOIN accounts a ON a.id = t.account_id AND a.book_id = t.book_id
LEFT JOIN receipts r ON r.transaction_id = t.id
WHERE t.id IN (:first_id, :second_id) AND t.book_id = :book_id
ORDER BY t.id
FOR UPDATE OF t;

-- name: LockTransactionForEdit :one
-- What an edit's rules read of the transaction, in one statement, its row
-- locked as LockTransactionAmount locks it: its account, status and amount, whether
-- it is a transfer's leg, whether it is its account's initial balance; and
-- the book's Income and Expense envelopes, as GetSystemEnvelopes reads them.
SELECT t.account_id, t.status, t.amount_cents,
       EXISTS (SELECT 1 FROM transactions p
               WHERE p.transfer_group_id = t.transfer_group_id AND p.id <> t.id) AS transfer_leg,
       COALESCE(a.initial_balance_transaction_id = t.id, false) AS initial_balance,
       (SELECT e.id FROM envelopes e WHERE e.book_id = t.book_id AND e.system_kind = 'income') AS income_envelope_id,
       (SELECT e.id FROM envelopes e WHERE e.book_id = t.book_id AND e.system_kind = 'expense') AS expense_envelope_id
FROM transactions t
LEFT JOIN accounts a ON a.id = t.account_id AND a.book_id = t.book_id
WHERE t.id = :id AND t.book_id = :book_id
FOR UPDATE OF t;

-- name: GetEarliestTransactionDateExcluding :one
SELECT MIN(date)::date AS earliest_date
FROM transactions
WHERE account_id = :account_id AND book_id = :book_id AND id <> :id;

-- name: GetTransferPartnerAccountNames :many
SELECT t.id, a.name AS partner_account_name
FROM transactions t
JOIN transactions t2 ON t2.transfer_group_id = t.transfer_group_id AND t2.id <> t.id
JOIN accounts a ON a.id = t2.account_id
WHERE t.id = ANY(:ids::uuid[]) AND t.transfer_group_id IS NOT NULL;

-- name: ListAllocationsByTransactionIDs :many
-- The splits written by one statement share their creation time; their ids
-- are made in ascending order, so the id keeps them in the order written.
SELECT tea.id, tea.transaction_id, tea.envelope_id, tea.amount_cents
FROM transaction_envelope_allocations tea
WHERE tea.transaction_id = ANY(:ids::uuid[])
ORDER BY tea.created_at, tea.id;

-- name: ListNearDuplicateIDs :many
SELECT id FROM transactions
WHERE book_id = :book_id AND account_id = :account_id AND amount_cents = :amount_cents AND id <> :id
  AND date >= (:near_date::date - 2) AND date <= (:near_date::date + 2)
ORDER BY date, created_at, id;

-- name: ListTransferScanSelection :many
-- The listed transactions of the book that the transfer scan may pair, under
-- the filter of the two statements around it.
SELECT t.id, t.account_id, a.name AS account_name, t.date, t.payee, t.amount_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id AND t.id = ANY(:ids::uuid[])
  AND t.transfer_group_id IS NULL
  AND t.amount_cents <> 0
  AND (a.initial_balance_transaction_id IS NULL OR a.initial_balance_transaction_id <> t.id)
ORDER BY t.date, t.id;

-- name: LockTransactionsOfBook :many
-- The book's transactions among the ids, their rows locked in id order (the
-- order every write of several transactions takes them in) before they are
-- read; one statement for all.
SELECT * FROM transactions
WHERE id = ANY(:ids::uuid[]) AND book_id = :book_id
ORDER BY id
FOR UPDATE;

-- name: RaiseTransactionVersions :many
-- An envelope-only change of each of the book's transactions among the ids,
-- as RaiseTransactionVersion makes one without an expected version; one
-- statement for all.
UPDATE transactions
SET version = version + 1, updated_at = now(), last_modified_by = :last_modified_by
WHERE id = ANY(:ids::uuid[]) AND book_id = :book_id
RETURNING id, version, updated_at;

-- name: DeleteAllocationsOfTransactions :exec
-- Every split of the given transactions, in one statement.
DELETE FROM transaction_envelope_allocations WHERE transaction_id = ANY(:ids::uuid[]);

-- name: SetTransactionTransferGroups :many
-- The legs of a link put into their groups in one statement, element i of
-- both lists making leg i: each while it is in no group, or its group has no
-- other member (a partner deleted before groups were cleared with it).
-- Joining a group is a change of the row: its version rises, so a save made
-- from the unpaired row (its envelopes) is stale. The legs that took their
-- group come back as written; one still linked to another does not.
UPDATE transactions
SET transfer_group_id = l.transfer_group_id, version = version + 1, updated_at = now()
FROM unnest(:ids::uuid[], :transfer_group_ids::uuid[]) AS l(id, transfer_group_id)
WHERE transactions.id = l.id
  AND (transactions.transfer_group_id IS NULL
       OR NOT EXISTS (SELECT 1 FROM transactions o
                      WHERE o.transfer_group_id = transactions.transfer_group_id AND o.id <> transactions.id))
RETURNING transactions.*;

-- name: LinkTransferPair :many
-- The two legs of a pair, locked by LockTransactionsForPairing in this
-- transaction, put into the group as SetTransactionTransferGroups puts
-- them, each with its splits replaced by one of its whole amount without
-- envelope (:first_split_id for :first_id's, :second_split_id for the
-- other's), in one statement with scalar parameters (the plan is kept from
-- one pairing to the next). The sub-statements share one snapshot, taken
-- after the lock: the splits deleted are all those the legs hold, never the
-- new ones. A row per leg and source mark, in the order a read lists the
-- marks (one with no mark when the leg has none); a leg still linked to
-- another transaction changes nothing and has no row.
WITH grouped AS (
  UPDATE transactions t
  SET transfer_group_id = :transfer_group_id, version = t.version + 1, updated_at = now()
  WHERE t.id IN (:first_id, :second_id)
    AND (t.transfer_group_id IS NULL
         OR NOT EXISTS (SELECT 1 FROM transactions o
                        WHERE o.transfer_group_id = t.transfer_group_id AND o.id <> t.id))
  RETURNING t.*
),
dropped AS (
  DELETE FROM transaction_envelope_allocations s USING grouped g WHERE s.transaction_id = g.id
),
made AS (
  INSERT INTO transaction_envelope_allocations (id, transaction_id, envelope_id, amount_cents)
  SELECT CASE WHEN g.id = :first_id THEN :first_split_id::uuid ELSE :second_split_id::uuid END, g.id, NULL,
         g.amount_cents
  FROM grouped g
  RETURNING id, transaction_id
)
SELECT g.id, g.account_id, g.date, g.posted_date, g.payee, g.memo, g.amount_cents, g.status,
       g.reconciliation_id, g.created_at, g.updated_at, g.version, m.id AS split_id, s.source
FROM grouped g
JOIN made m ON m.transaction_id = g.id
LEFT JOIN transaction_sources s ON s.transaction_id = g.id
ORDER BY g.id, s.created_at, s.source;

-- name: RaiseTransactionVersion :one
-- An envelope-only change of the transaction: its version raised, as an
-- edit raises it, while it is at :version (any version when none is given);
-- no row when it is at another or gone. Its status is not consulted.
UPDATE transactions
SET version = version + 1, updated_at = now(), last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND (:version::integer IS NULL OR version = :version::integer)
RETURNING version, updated_at;

-- name: UnreconcileTransaction :execrows
UPDATE transactions
SET status = 'cleared', reconciliation_id = NULL, reconciled_at = NULL, updated_at = now(),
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
    updated_at = now(),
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
    updated_at = now(),
    version = version + 1,
    last_modified_by = :last_modified_by
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: ListTransactionSourcesByIDs :many
SELECT transaction_id, source FROM transaction_sources
WHERE transaction_id = ANY(:ids::uuid[])
ORDER BY transaction_id, created_at, source;

-- name: ListAccountRegisterPage :many
-- The newest :limit transactions of ListAccountRegister, newest first, each
-- with its place in that order as text (what the next page starts after); a row per split as there.
SELECT t.id, t.date, t.posted_date, t.payee, t.memo, t.amount_cents, t.status, t.reconciliation_id,
       t.created_at, t.updated_at, t.version,
       r.id AS receipt_id,
       CASE WHEN t.transfer_group_id IS NOT NULL THEN
         (SELECT a.name FROM transactions o JOIN accounts a ON a.id = o.account_id
          WHERE o.transfer_group_id = t.transfer_group_id AND o.id <> t.id LIMIT 1)
       END AS transfer_account_name,
       tea.id AS split_id, tea.envelope_id AS split_envelope_id, tea.amount_cents AS split_amount_cents,
       t.date::text AS key_date, t.created_at::text AS key_created_at, t.id::text AS key_id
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
       t.date::text AS key_date, t.created_at::text AS key_created_at, t.id::text AS key_id
FROM (SELECT * FROM transactions
      WHERE account_id = :account_id AND (book_id = :book_id) IS TRUE
        AND (date, created_at, id) < (:key_date::date, :key_created_at::timestamptz, :key_id::uuid)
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
  AND (date, created_at, id) < (:key_date::date, :key_created_at::timestamptz, :key_id::uuid);

-- name: ListTransactionsByHouseholdPage :many
-- The first :limit rows of ListTransactionsByHousehold, each with its place
-- in that order as text (what the next page starts after).
SELECT t.*, a.name AS account_name,
       t.date::text AS key_date, t.created_at::text AS key_created_at, t.id::text AS key_id
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
ORDER BY t.date DESC, t.created_at DESC, t.id DESC
LIMIT :limit;

-- name: ListTransactionsByHouseholdPageAfter :many
-- The next :limit rows after the place given.
SELECT t.*, a.name AS account_name,
       t.date::text AS key_date, t.created_at::text AS key_created_at, t.id::text AS key_id
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
  AND (t.date, t.created_at, t.id) < (:key_date::date, :key_created_at::timestamptz, :key_id::uuid)
ORDER BY t.date DESC, t.created_at DESC, t.id DESC
LIMIT :limit;

-- name: SuggestEnvelopesForPayees :many
-- SuggestEnvelopeForPayeeBatch for a list of payees in one statement: a row
-- for each payee that has a suggestion, with its place in the list (from 1).
SELECT p.i AS place, s.envelope_id
FROM unnest(:payees::text[]) WITH ORDINALITY AS p(payee, i)
CROSS JOIN LATERAL (
  SELECT tea.envelope_id
  FROM transactions t
  JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
  WHERE t.book_id = :book_id AND lower(t.payee) = lower(p.payee) AND tea.envelope_id IS NOT NULL
  ORDER BY t.date DESC, t.created_at DESC, t.id DESC, tea.created_at, tea.id
  LIMIT 1) s;
