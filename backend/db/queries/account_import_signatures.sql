-- name: DeleteAccountImportSignature :exec
DELETE FROM account_import_signatures
WHERE id = :id AND book_id = :book_id AND account_id = :account_id;

-- name: GetAccountImportSignature :one
SELECT * FROM account_import_signatures
WHERE id = :id AND book_id = :book_id AND account_id = :account_id;

-- name: ListAccountImportSignatures :many
SELECT * FROM account_import_signatures
WHERE book_id = :book_id AND account_id = :account_id
ORDER BY created_at DESC;

-- name: ListAccountsByImportSignature :many
SELECT a.*, s.institution AS signature_institution
FROM account_import_signatures s
JOIN accounts a ON a.id = s.account_id AND a.book_id = s.book_id
WHERE s.book_id = :book_id AND s.source_type = :source_type AND s.signature = :signature
ORDER BY a.name, a.id;

-- name: UpdateAccountImportSignature :one
UPDATE account_import_signatures
SET institution = :institution,
    signature = :signature,
    label = :label,
    pdf_profile_id = (SELECT p.id FROM pdf_import_profiles p WHERE p.id = :pdf_profile_id AND p.book_id = :book_id),
    csv_profile_id = (SELECT c.id FROM csv_import_profiles c WHERE c.id = :csv_profile_id AND c.book_id = :book_id)
WHERE id = :id AND book_id = :book_id AND account_id = :account_id
RETURNING *;

-- name: UpgradeAccountImportSignatureCSVProfile :exec
UPDATE account_import_signatures
SET csv_profile_id = :profile_id
WHERE book_id = :book_id AND account_id = :account_id
  AND source_type = :source_type AND signature = :signature
  AND csv_profile_id IS NULL
  AND EXISTS (SELECT 1 FROM csv_import_profiles c WHERE c.id = :profile_id AND c.book_id = :book_id);

-- name: UpgradeAccountImportSignatureInstitution :exec
UPDATE account_import_signatures
SET institution = :institution
WHERE book_id = :book_id AND account_id = :account_id
  AND source_type = :source_type AND signature = :signature
  AND institution = '';

-- name: UpgradeAccountImportSignaturePDFProfile :exec
UPDATE account_import_signatures
SET pdf_profile_id = :profile_id
WHERE book_id = :book_id AND account_id = :account_id
  AND source_type = :source_type AND signature = :signature
  AND pdf_profile_id IS NULL
  AND EXISTS (SELECT 1 FROM pdf_import_profiles p WHERE p.id = :profile_id AND p.book_id = :book_id);
