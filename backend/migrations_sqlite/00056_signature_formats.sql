-- Twin of the PostgreSQL script 00055_signature_formats.
-- Which saved format read the file a mapping was learned from.

-- zorv:up
ALTER TABLE account_import_signatures ADD COLUMN pdf_profile_id TEXT REFERENCES pdf_import_profiles(id) ON DELETE SET NULL;
ALTER TABLE account_import_signatures ADD COLUMN csv_profile_id TEXT REFERENCES csv_import_profiles(id) ON DELETE SET NULL;

-- zorv:down
ALTER TABLE account_import_signatures DROP COLUMN csv_profile_id;
ALTER TABLE account_import_signatures DROP COLUMN pdf_profile_id;
