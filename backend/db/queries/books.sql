-- name: ListBooksForHousehold :many
SELECT id, name, created_at, household_id, auto_reconcile_imports
FROM books
WHERE household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = books.id)
ORDER BY created_at ASC, id ASC;

-- name: UpdateBookName :one
UPDATE books SET name = :name
WHERE id = :id AND household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = books.id)
RETURNING id, name, created_at, household_id, auto_reconcile_imports;

-- name: UpdateBookSettings :one
UPDATE books SET auto_reconcile_imports = :auto_reconcile_imports
WHERE id = :id AND household_id = :household_id
RETURNING id, name, created_at, household_id, auto_reconcile_imports;

-- name: DeleteBookForHousehold :exec
DELETE FROM books WHERE id = :id AND household_id = :household_id;

-- name: GetBookIDForHousehold :one
-- The book of the household, shown or still being made.
SELECT id FROM books WHERE id = :id AND household_id = :household_id;

-- name: ListNamesOfBooksHoldingRecords :many
-- The names of the household's books that hold a record beyond the system
-- stack and envelopes every book is made with, and of those still being
-- made (a restore under way).
SELECT b.name FROM books b
WHERE b.household_id = :household_id
  AND (EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = b.id)
    OR EXISTS (SELECT 1 FROM accounts x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM stacks x WHERE x.book_id = b.id AND x.system_kind IS NULL)
    OR EXISTS (SELECT 1 FROM envelopes x WHERE x.book_id = b.id AND x.system_kind IS NULL)
    OR EXISTS (SELECT 1 FROM envelope_allocations x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM envelope_transfers x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM budget_line_items x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM envelope_assignment_rules x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM csv_import_profiles x WHERE x.book_id = b.id)
    OR EXISTS (SELECT 1 FROM pdf_import_profiles x WHERE x.book_id = b.id));
