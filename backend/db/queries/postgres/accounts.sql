-- name: GetAccountBalance :one
-- The kept balance and the changes noted beside it and not yet folded in,
-- read in one snapshot: high * 2^32 + low, in numeric, saturated at the ends
-- of the 64-bit range, so stored amounts never make the read fail.
SELECT LEAST(GREATEST((COALESCE(b.balance_high, 0) + COALESCE(c.high, 0)) * 4294967296
                        + COALESCE(b.balance_low, 0) + COALESCE(c.low, 0),
       -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM accounts a
LEFT JOIN account_balances b ON b.account_id = a.id
LEFT JOIN LATERAL (
  SELECT SUM(ch.delta_high) AS high, SUM(ch.delta_low) AS low
  FROM account_balance_changes ch WHERE ch.account_id = a.id
) c ON true
WHERE a.id = :id AND a.book_id = :book_id;

-- name: GetAccountWithBalance :one
-- An account with its balance (as GetAccountBalance reads it) and whether it
-- has a transaction in an envelope the user made (as
-- AccountHasEnvelopedTransactions reads it): one statement, one snapshot.
SELECT a.*,
       LEAST(GREATEST((COALESCE(b.balance_high, 0) + COALESCE(c.high, 0)) * 4294967296
                        + COALESCE(b.balance_low, 0) + COALESCE(c.low, 0),
       -9223372036854775808), 9223372036854775807)::bigint AS balance_cents,
       COALESCE((SELECT true FROM enveloped_transactions x WHERE x.account_id = a.id
                 ORDER BY x.transaction_id LIMIT 1), false) AS has_enveloped_transactions
FROM accounts a
LEFT JOIN account_balances b ON b.account_id = a.id
LEFT JOIN LATERAL (
  SELECT SUM(ch.delta_high) AS high, SUM(ch.delta_low) AS low
  FROM account_balance_changes ch WHERE ch.account_id = a.id
) c ON true
WHERE a.id = :id AND a.book_id = :book_id;

-- name: ListAccountBalances :many
-- Each account's balance, as GetAccountBalance reads it.
SELECT a.id, LEAST(GREATEST((COALESCE(b.balance_high, 0) + COALESCE(c.high, 0)) * 4294967296
                              + COALESCE(b.balance_low, 0) + COALESCE(c.low, 0),
       -9223372036854775808), 9223372036854775807)::bigint AS balance_cents
FROM accounts a
LEFT JOIN account_balances b ON b.account_id = a.id
LEFT JOIN LATERAL (
  SELECT SUM(ch.delta_high) AS high, SUM(ch.delta_low) AS low
  FROM account_balance_changes ch WHERE ch.account_id = a.id
) c ON true
WHERE a.book_id = :book_id;

-- name: LockAccount :one
-- The version of an account about to be deleted, its row locked until the
-- transaction ends: no transaction is added to the account (the key check of
-- an insert waits for the lock) while the delete checks and removes it.
SELECT version FROM accounts
WHERE id = :id AND book_id = :book_id
FOR UPDATE;

-- name: LockAccountForNewTransaction :one
-- The account a new transaction goes into, under a key-share lock: a delete
-- of the account under way ends first (and then it is gone), and none begins
-- before the transaction is in. Edits and reconciliations of the account go by.
SELECT id FROM accounts
WHERE id = :id AND book_id = :book_id
FOR KEY SHARE;

-- name: LockAccountTransactions :exec
-- The account's transactions, locked in id order as every write of
-- transactions locks them, after the account itself: a write that holds one
-- of them ends before the delete reads its rule, and one that comes later
-- waits for the delete and then finds its row gone.
SELECT id FROM transactions
WHERE account_id = :account_id
ORDER BY id
FOR UPDATE;

-- name: SetAccountArchived :one
UPDATE accounts
SET is_archived = :is_archived, updated_at = now()
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: SetInitialBalanceTransaction :one
-- A transaction of another book is never linked: the account is then left as
-- it was and no row comes back.
UPDATE accounts
SET initial_balance_transaction_id = :initial_balance_transaction_id, updated_at = now()
WHERE id = :id AND book_id = :book_id
  AND (:initial_balance_transaction_id::uuid IS NULL
       OR EXISTS (SELECT 1 FROM transactions t
                  WHERE t.id = :initial_balance_transaction_id AND t.book_id = :book_id))
RETURNING *;

-- name: UpdateAccount :one
UPDATE accounts
SET name = :name,
    type = :type,
    institution = :institution,
    statement_day = :statement_day,
    payment_day = :payment_day,
    last_modified_by = :last_modified_by,
    updated_at = now(),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: UpsertAccountFavicon :exec
INSERT INTO account_favicons (account_id, content_type, data)
VALUES (:account_id, :content_type, :data)
ON CONFLICT (account_id) DO UPDATE
SET content_type = EXCLUDED.content_type, data = EXCLUDED.data, fetched_at = now();
