-- Twin of the PostgreSQL script 00026_budget_line_items_sort_order.
-- Nothing to do: 00024 already made the column, and a table made with it has
-- nothing to number. The script keeps the numbers of both series aligned.

-- zorv:up
SELECT 1;

-- zorv:down
SELECT 1;
