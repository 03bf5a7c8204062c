-- name: CreateBudgetLineItem :one
-- A new line goes last in its book's order: one past the highest sort order
-- of any line of the book, 0 for the first.
INSERT INTO budget_line_items (id, book_id, envelope_id, name, amount_cents, period_value, period_unit,
                               fill_value, fill_unit, start_date, end_date, sort_order)
VALUES (:id, :book_id, :envelope_id, :name, :amount_cents, :period_value, :period_unit,
        :fill_value, :fill_unit, :start_date, :end_date,
        COALESCE((SELECT max(b.sort_order) + 1 FROM budget_line_items b WHERE b.book_id = :book_id), 0))
RETURNING *;

-- name: DeleteBudgetLineItem :execrows
DELETE FROM budget_line_items
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: GetBudgetLineItem :one
SELECT * FROM budget_line_items
WHERE id = :id AND book_id = :book_id;

-- name: GetBudgetLineItemVersion :one
SELECT b.version, b.updated_at, u.email AS modifier_email
FROM budget_line_items b
LEFT JOIN users u ON u.id = b.last_modified_by
WHERE b.id = :id AND b.book_id = :book_id;

-- name: ListBudgetLineItems :many
SELECT * FROM budget_line_items
WHERE book_id = :book_id
ORDER BY sort_order, created_at;

-- name: ListBudgetLineItemsMarked :many
-- The book's budget line items as ListBudgetLineItems reads them, each with
-- whether its envelope is the book's Income envelope: one statement.
SELECT b.*, CAST(COALESCE(e.system_kind = 'income', false) AS BOOLEAN) AS is_income
FROM budget_line_items b
LEFT JOIN envelopes e ON e.id = b.envelope_id AND e.book_id = b.book_id
WHERE b.book_id = :book_id
ORDER BY b.sort_order, b.created_at;

-- name: ListBudgetLineItemsByEnvelope :many
SELECT * FROM budget_line_items
WHERE book_id = :book_id AND envelope_id = :envelope_id
ORDER BY sort_order, created_at;
