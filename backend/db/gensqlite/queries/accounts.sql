-- name: AccountHasEnvelopedTransactions :one
SELECT CAST(EXISTS (
  SELECT 1
  FROM transactions t
  JOIN transaction_envelope_allocations tea ON tea.transaction_id = t.id
  JOIN envelopes e ON e.id = tea.envelope_id
  WHERE t.account_id = :account_id AND e.system_kind IS NULL
) AS BOOLEAN) AS has_enveloped_transactions;

-- name: GetAccount :one
SELECT * FROM accounts
WHERE id = :id AND book_id = :book_id;

-- name: GetAccountBalance :one
SELECT CAST(COALESCE(SUM(t.amount_cents), 0) AS INTEGER) AS balance_cents
FROM accounts a
LEFT JOIN transactions t ON t.account_id = a.id AND t.book_id = a.book_id
WHERE a.id = :id AND a.book_id = :book_id;

-- name: ListAccounts :many
SELECT * FROM accounts
WHERE book_id = :book_id
ORDER BY is_archived, name;
