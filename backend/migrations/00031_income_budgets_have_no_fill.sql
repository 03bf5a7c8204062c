-- Auto-fill reads expense lines only, so a fill period on a line of the
-- book's Income envelope describes nothing: clear it.

-- zorv:up
UPDATE budget_line_items b
SET fill_value = NULL, fill_unit = NULL
FROM envelopes e
WHERE e.id = b.envelope_id
  AND e.book_id = b.book_id
  AND e.system_kind = 'income'
  AND (b.fill_value IS NOT NULL OR b.fill_unit IS NOT NULL);

-- zorv:down
SELECT 1;
