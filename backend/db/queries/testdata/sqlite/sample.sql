-- The sample catalogue of the tests (SQLite).

-- name: CreateHousehold :exec
INSERT INTO households (name, id) VALUES (:name, :id);

-- name: CreateBook :one
INSERT INTO books (name, household_id, id) VALUES (:name, :household_id, :id)
RETURNING *;

-- name: CreateBookBatch :batchexec
INSERT INTO books (name, household_id, id) VALUES (:name, :household_id, :id);

-- name: CreateBookReturning :batchone
INSERT INTO books (name, household_id, id) VALUES (:name, :household_id, :id)
RETURNING id, name;

-- name: RenameBook :one
-- The new name first, then the keys in the other order than the record's.
UPDATE books SET name = :name
WHERE household_id = :household_id AND id = :id
RETURNING *;

-- name: ListBooksByIDs :many
SELECT id, name FROM books
WHERE (:name_like IS NULL OR name LIKE :name_like)
  AND id IN (:ids) AND household_id = :household_id
ORDER BY name, id;

-- name: SumNameLengths :one
SELECT CAST(COALESCE(SUM(length(name)), 0) AS INTEGER) FROM books WHERE id IN (:ids);

-- name: CountBooks :one
SELECT count(*) FROM books;

-- name: CountHouseholdBooks :one
SELECT count(*) FROM books b
WHERE b.household_id = :household_id
  AND EXISTS (SELECT 1 FROM households h WHERE h.id = :household_id AND h.name <> ':not_a_parameter');

-- name: DeleteBook :execrows
DELETE FROM books WHERE id = :id;

-- name: BookCreatedText :one
SELECT strftime('%Y-%m-%d %H:%M:%f', created_at) FROM books WHERE id = :id;
