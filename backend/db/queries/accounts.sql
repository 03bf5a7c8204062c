-- name: AccountHasEnvelopedTransactions :one
-- A transaction of the account with a split in an envelope the user made:
-- enveloped_transactions holds exactly those, by account. The first row in
-- the index's order, as a value rather than EXISTS (which drops the order):
-- the read goes through the index and stops there. A plain EXISTS lets the
-- planner walk the whole table, expecting a match early, and an account
-- without any (a freshly imported one) then reads every row.
SELECT CAST(COALESCE((
  SELECT true FROM enveloped_transactions x WHERE x.account_id = :account_id
  ORDER BY x.transaction_id LIMIT 1
), false) AS BOOLEAN) AS has_enveloped_transactions;

-- name: CreateAccount :one
INSERT INTO accounts (id, book_id, name, type, institution, statement_day, payment_day)
VALUES (:id, :book_id, :name, :type, :institution, :statement_day, :payment_day)
RETURNING *;

-- name: DeleteAccount :execrows
DELETE FROM accounts
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: DeleteAccountFavicon :exec
DELETE FROM account_favicons WHERE account_id = :account_id;

-- name: GetAccount :one
SELECT * FROM accounts
WHERE id = :id AND book_id = :book_id;

-- name: GetAccountFavicon :one
SELECT f.content_type, f.data, f.fetched_at
FROM account_favicons f
JOIN accounts a ON a.id = f.account_id
WHERE f.account_id = :account_id AND a.book_id = :book_id;

-- name: GetAccountVersion :one
SELECT a.version, a.updated_at, u.email AS modifier_email
FROM accounts a
LEFT JOIN users u ON u.id = a.last_modified_by
WHERE a.id = :id AND a.book_id = :book_id;

-- name: ListAccounts :many
SELECT * FROM accounts
WHERE book_id = :book_id
ORDER BY is_archived, name;

-- name: ListAccountsWithEnvelopedTransactions :many
-- The book's accounts that have a transaction kept in enveloped_transactions,
-- each looked up there by its index as AccountHasEnvelopedTransactions does.
SELECT a.id
FROM accounts a
WHERE a.book_id = :book_id
  AND (SELECT x.transaction_id FROM enveloped_transactions x WHERE x.account_id = a.id
       ORDER BY x.transaction_id LIMIT 1) IS NOT NULL;

-- name: SetAccountFaviconFetchedAt :exec
UPDATE accounts
SET favicon_fetched_at = :favicon_fetched_at
WHERE id = :id AND book_id = :book_id;
