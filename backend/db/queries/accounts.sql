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
-- The allocations to envelopes of the user's are found in one pass; their
-- transactions name the accounts.
SELECT DISTINCT t.account_id AS id
FROM transactions t
WHERE t.account_id IN (SELECT a.id FROM accounts a WHERE a.book_id = :book_id)
  AND t.id IN (
    SELECT tea.transaction_id
    FROM transaction_envelope_allocations tea
    JOIN envelopes e ON e.id = tea.envelope_id
    WHERE e.system_kind IS NULL
  );

-- name: SetAccountFaviconFetchedAt :exec
UPDATE accounts
SET favicon_fetched_at = :favicon_fetched_at
WHERE id = :id AND book_id = :book_id;
