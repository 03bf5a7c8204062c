-- Which saved format read the file a mapping was learned from. Deleting the
-- format keeps the mapping and forgets only where it came from.

-- zorv:up
ALTER TABLE account_import_signatures
    ADD COLUMN pdf_profile_id uuid REFERENCES pdf_import_profiles(id) ON DELETE SET NULL,
    ADD COLUMN csv_profile_id uuid REFERENCES csv_import_profiles(id) ON DELETE SET NULL;

-- zorv:down
ALTER TABLE account_import_signatures DROP COLUMN IF EXISTS csv_profile_id, DROP COLUMN IF EXISTS pdf_profile_id;
