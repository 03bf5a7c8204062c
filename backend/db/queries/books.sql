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

-- name: ListNamesOfBooks :many
-- The names of all the household's books, those still being made (a
-- restore under way) too.
SELECT name FROM books WHERE household_id = :household_id;
