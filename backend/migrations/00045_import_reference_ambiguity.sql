-- Two accounts at different institutions can end in the same digits, and the
-- old key silently dropped the second mapping: a reference may now lead to
-- several accounts. The old key's name depends on the database's history, so
-- it is found in the catalogue as the unique constraint over three columns.

-- zorv:up
-- zorv:block-begin
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'account_import_signatures'::regclass
          AND contype = 'u' AND array_length(conkey, 1) = 3
    LOOP
        EXECUTE format('ALTER TABLE account_import_signatures DROP CONSTRAINT %I', c.conname);
    END LOOP;
END
$$;
-- zorv:block-end

ALTER TABLE account_import_signatures
    ADD CONSTRAINT account_import_signatures_book_source_sig_account_key
    UNIQUE (book_id, source_type, signature, account_id);
CREATE INDEX idx_account_import_signatures_lookup ON account_import_signatures (book_id, source_type, signature);

-- zorv:down
-- Restoring the three-column key would drop mappings it refuses; only the
-- lookup index goes.
DROP INDEX IF EXISTS idx_account_import_signatures_lookup;
