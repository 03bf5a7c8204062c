-- name: DeleteInstitutionFavicon :exec
DELETE FROM institution_favicons WHERE institution_id = :institution_id;

-- name: GetInstitution :one
SELECT * FROM institutions
WHERE id = :id AND book_id = :book_id;

-- name: GetInstitutionFavicon :one
SELECT f.content_type, f.data, f.fetched_at
FROM institution_favicons f
JOIN institutions i ON i.id = f.institution_id
WHERE f.institution_id = :institution_id AND i.book_id = :book_id;

-- name: ListInstitutions :many
SELECT * FROM institutions
WHERE book_id = :book_id
ORDER BY name;

-- name: SetInstitutionFaviconFetchedAt :exec
UPDATE institutions
SET favicon_fetched_at = :favicon_fetched_at
WHERE id = :id AND book_id = :book_id;
