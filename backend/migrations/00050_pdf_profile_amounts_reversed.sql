-- The layout itself says its amounts print the wrong way round for the
-- account (a card export showing charges as positive).

-- zorv:up
ALTER TABLE pdf_import_profiles ADD COLUMN amounts_reversed boolean NOT NULL DEFAULT false;

-- zorv:down
ALTER TABLE pdf_import_profiles DROP COLUMN IF EXISTS amounts_reversed;
