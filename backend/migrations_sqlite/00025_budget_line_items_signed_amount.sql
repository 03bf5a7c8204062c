-- Twin of the PostgreSQL script 00025_budget_line_items_signed_amount.
-- Nothing to do: 00024 already made the final check. The script keeps the
-- numbers of both series aligned.

-- zorv:up
SELECT 1;

-- zorv:down
SELECT 1;
