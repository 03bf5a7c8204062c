-- Priority of line items for auto-fill. Existing items of each book are
-- numbered 0, 1, 2, ... in the order they were created.

-- zorv:up
ALTER TABLE budget_line_items ADD COLUMN sort_order integer NOT NULL DEFAULT 0;

UPDATE budget_line_items b
SET sort_order = n.position
FROM (
    SELECT id, (row_number() OVER (PARTITION BY household_id ORDER BY created_at, id) - 1)::integer AS position
    FROM budget_line_items
) n
WHERE n.id = b.id;

-- zorv:down
ALTER TABLE budget_line_items DROP COLUMN IF EXISTS sort_order;
