-- name: RecordAccountImportSignature :execrows
-- Writes nothing for an account of another book, and nothing when the
-- account already has the signature under that institution; a profile of
-- another book is stored as no profile.
INSERT INTO account_import_signatures
  (id, book_id, account_id, source_type, institution, signature, label, pdf_profile_id, csv_profile_id)
SELECT :id, a.book_id, a.id, :source_type, :institution, :signature, :label,
       (SELECT p.id FROM pdf_import_profiles p WHERE p.id = :pdf_profile_id AND p.book_id = a.book_id),
       (SELECT c.id FROM csv_import_profiles c WHERE c.id = :csv_profile_id AND c.book_id = a.book_id)
FROM accounts a
WHERE a.id = :account_id AND a.book_id = :book_id
ON CONFLICT (book_id, source_type, institution, signature, account_id) DO NOTHING;
