-- name: DeletePDFImportProfile :exec
DELETE FROM pdf_import_profiles
WHERE id = :id AND book_id = :book_id;
