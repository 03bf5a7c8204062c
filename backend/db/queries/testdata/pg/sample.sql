-- The sample catalogue of the tests (PostgreSQL).

-- name: CreateHousehold :exec
INSERT INTO households (id, name) VALUES (:id, :name);

-- name: CreateBook :one
INSERT INTO books (id, household_id, name) VALUES (:id, :household_id, :name)
RETURNING *;

-- name: CreateBookBatch :batchexec
INSERT INTO books (id, household_id, name) VALUES (:id, :household_id, :name);

-- name: CreateBookReturning :batchone
INSERT INTO books (id, household_id, name) VALUES (:id, :household_id, :name)
RETURNING id, name;

-- name: RenameBook :one
-- The new name comes first in the text, the keys last.
UPDATE books SET name = :name
WHERE id = :id AND household_id = :household_id
RETURNING *;

-- name: ListBooksByIDs :many
SELECT id, name FROM books
WHERE household_id = :household_id AND id = ANY(:ids::uuid[])
  AND (:name_like::text IS NULL OR name LIKE :name_like)
ORDER BY name, id;

-- name: SumNameLengths :one
SELECT COALESCE(SUM(length(name)), 0)::bigint FROM books WHERE id = ANY(:ids::uuid[]);

-- name: CountBooks :one
SELECT count(*) FROM books;

-- name: CountHouseholdBooks :one
SELECT count(*) FROM books b
WHERE b.household_id = :household_id
  AND EXISTS (SELECT 1 FROM households h WHERE h.id = :household_id AND h.name <> ':not_a_parameter');

-- name: DeleteBook :execrows
DELETE FROM books WHERE id = :id;

-- name: LockBook :one
SELECT id FROM books WHERE id = :id FOR UPDATE;
