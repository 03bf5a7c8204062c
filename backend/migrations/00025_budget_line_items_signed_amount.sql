-- Income lines are positive and expense lines negative, so the amount only
-- has to be non-zero. The constraint keeps its name.

-- zorv:up
ALTER TABLE budget_line_items DROP CONSTRAINT budget_line_items_amount_cents_check;
ALTER TABLE budget_line_items
    ADD CONSTRAINT budget_line_items_amount_cents_check CHECK (amount_cents <> 0);

-- zorv:down
ALTER TABLE budget_line_items DROP CONSTRAINT budget_line_items_amount_cents_check;
UPDATE budget_line_items SET amount_cents = abs(amount_cents);
ALTER TABLE budget_line_items
    ADD CONSTRAINT budget_line_items_amount_cents_check CHECK (amount_cents > 0);
