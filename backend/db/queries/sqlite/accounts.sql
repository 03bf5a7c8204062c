-- name: GetAccountBalance :one
-- The kept balance, high * 2^32 + low: the low sum's carry moved into the
-- high one, a high sum past 32 bits saturates at that end of the 64-bit
-- range, so stored amounts never make the read fail.
SELECT CASE WHEN k.high > 2147483647 THEN 9223372036854775807
            WHEN k.high < -2147483648 THEN -9223372036854775807 - 1
            ELSE k.high * 4294967296 + k.low END AS balance_cents
FROM (
  SELECT COALESCE(b.balance_high, 0) + (COALESCE(b.balance_low, 0) >> 32) AS high,
         COALESCE(b.balance_low, 0) & 4294967295 AS low
  FROM accounts a
  LEFT JOIN account_balances b ON b.account_id = a.id
  WHERE a.id = :id AND a.book_id = :book_id
) k;

-- name: GetAccountWithBalance :one
-- An account with its balance (as GetAccountBalance reads it) and whether it
-- has a transaction in an envelope the user made (as
-- AccountHasEnvelopedTransactions reads it): one statement, one snapshot.
SELECT a.*,
       CASE WHEN COALESCE(k.high, 0) > 2147483647 THEN 9223372036854775807
            WHEN COALESCE(k.high, 0) < -2147483648 THEN -9223372036854775807 - 1
            ELSE COALESCE(k.high, 0) * 4294967296 + COALESCE(k.low, 0) END AS balance_cents,
       CAST(COALESCE((SELECT true FROM enveloped_transactions x WHERE x.account_id = a.id
                      ORDER BY x.transaction_id LIMIT 1), false) AS BOOLEAN) AS has_enveloped_transactions
FROM accounts a
LEFT JOIN (
  SELECT account_id, balance_high + (balance_low >> 32) AS high, balance_low & 4294967295 AS low
  FROM account_balances
) k ON k.account_id = a.id
WHERE a.id = :id AND a.book_id = :book_id;

-- name: ListAccountBalances :many
-- Each account's balance, as GetAccountBalance reads it.
SELECT k.id,
       CASE WHEN k.high > 2147483647 THEN 9223372036854775807
            WHEN k.high < -2147483648 THEN -9223372036854775807 - 1
            ELSE k.high * 4294967296 + k.low END AS balance_cents
FROM (
  SELECT a.id, COALESCE(b.balance_high, 0) + (COALESCE(b.balance_low, 0) >> 32) AS high,
         COALESCE(b.balance_low, 0) & 4294967295 AS low
  FROM accounts a
  LEFT JOIN account_balances b ON b.account_id = a.id
  WHERE a.book_id = :book_id
) k;

-- name: LockAccount :one
-- The version of an account about to be deleted. A write transaction holds
-- the database's write lock from its start, so no row lock is needed here.
SELECT version FROM accounts
WHERE id = :id AND book_id = :book_id;

-- name: LockAccountForNewTransaction :one
-- A plain read inside the caller's write transaction (BEGIN IMMEDIATE).
SELECT id FROM accounts
WHERE id = :id AND book_id = :book_id;

-- name: SetAccountArchived :one
UPDATE accounts
SET is_archived = :is_archived, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: SetInitialBalanceTransaction :one
-- A transaction of another book is never linked: the account is then left as
-- it was and no row comes back.
UPDATE accounts
SET initial_balance_transaction_id = :initial_balance_transaction_id,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND book_id = :book_id
  AND (:initial_balance_transaction_id IS NULL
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
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: UpsertAccountFavicon :exec
INSERT INTO account_favicons (account_id, content_type, data)
VALUES (:account_id, :content_type, :data)
ON CONFLICT (account_id) DO UPDATE
SET content_type = excluded.content_type, data = excluded.data,
    fetched_at = strftime('%Y-%m-%d %H:%M:%f', 'now');
