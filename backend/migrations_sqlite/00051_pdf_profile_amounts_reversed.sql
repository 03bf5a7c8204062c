-- Twin of the PostgreSQL script 00050_pdf_profile_amounts_reversed.
-- The format itself says its amounts print the wrong way round.

-- zorv:up
ALTER TABLE pdf_import_profiles ADD COLUMN amounts_reversed BOOLEAN NOT NULL DEFAULT 0;

-- zorv:down
ALTER TABLE pdf_import_profiles DROP COLUMN amounts_reversed;
