-- name: UpsertInstitution :one
INSERT INTO institutions (id, book_id, name)
VALUES (:id, :book_id, :name)
ON CONFLICT (book_id, name) DO UPDATE SET updated_at = now()
RETURNING *;

-- name: UpsertInstitutionFavicon :exec
INSERT INTO institution_favicons (institution_id, content_type, data)
VALUES (:institution_id, :content_type, :data)
ON CONFLICT (institution_id) DO UPDATE
SET content_type = EXCLUDED.content_type, data = EXCLUDED.data, fetched_at = now();
