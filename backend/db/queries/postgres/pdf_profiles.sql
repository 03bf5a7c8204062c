-- name: CreatePDFImportProfile :one
INSERT INTO pdf_import_profiles (id, book_id, name, patterns, sign_convention, skip_zero_amount_rows, amounts_reversed)
VALUES (:id, :book_id, :name, :patterns::jsonb, :sign_convention, :skip_zero_amount_rows, :amounts_reversed)
RETURNING id, book_id, name, patterns::text, sign_convention, skip_zero_amount_rows, created_at, updated_at, version,
          amounts_reversed;

-- name: GetPDFImportProfile :one
SELECT id, book_id, name, patterns::text, sign_convention, skip_zero_amount_rows, created_at, updated_at, version,
       amounts_reversed
FROM pdf_import_profiles
WHERE id = :id AND book_id = :book_id;

-- name: ListPDFImportProfiles :many
SELECT id, book_id, name, patterns::text, sign_convention, skip_zero_amount_rows, created_at, updated_at, version,
       amounts_reversed
FROM pdf_import_profiles
WHERE book_id = :book_id
ORDER BY name, id;

-- name: UpdatePDFImportProfile :one
UPDATE pdf_import_profiles
SET name = :name, patterns = :patterns::jsonb, sign_convention = :sign_convention,
    skip_zero_amount_rows = :skip_zero_amount_rows, amounts_reversed = :amounts_reversed
WHERE id = :id AND book_id = :book_id
RETURNING id, book_id, name, patterns::text, sign_convention, skip_zero_amount_rows, created_at, updated_at, version,
          amounts_reversed;
