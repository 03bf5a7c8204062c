-- Twin of the PostgreSQL script 00031_income_budgets_have_no_fill.
-- Auto-fill reads expense lines only, so a fill period on a line of the
-- book's Income envelope describes nothing: clear it.

-- zorv:up
UPDATE budget_line_items
SET fill_value = NULL, fill_unit = NULL
WHERE (fill_value IS NOT NULL OR fill_unit IS NOT NULL)
  AND envelope_id IN (
      SELECT e.id FROM envelopes e
      WHERE e.system_kind = 'income' AND e.book_id = budget_line_items.book_id);

-- zorv:down
SELECT 1;
