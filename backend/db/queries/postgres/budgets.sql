-- name: UpdateBudgetLineItem :one
UPDATE budget_line_items
SET envelope_id = :envelope_id,
    name = :name,
    amount_cents = :amount_cents,
    period_value = :period_value,
    period_unit = :period_unit,
    fill_value = :fill_value,
    fill_unit = :fill_unit,
    start_date = :start_date,
    end_date = :end_date,
    last_modified_by = :last_modified_by,
    updated_at = now(),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: UpdateBudgetLineItemSortOrder :exec
UPDATE budget_line_items
SET sort_order = :sort_order, updated_at = now()
WHERE id = :id AND book_id = :book_id;
