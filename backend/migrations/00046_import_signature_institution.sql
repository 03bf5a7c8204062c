-- A reference belongs to an institution. The empty text stands for a missing
-- institution rather than NULL, so that the unique key keeps working.

-- zorv:up
ALTER TABLE account_import_signatures ADD COLUMN institution text NOT NULL DEFAULT '';
ALTER TABLE account_import_signatures DROP CONSTRAINT account_import_signatures_book_source_sig_account_key;
ALTER TABLE account_import_signatures
    ADD CONSTRAINT account_import_signatures_book_source_inst_sig_account_key
    UNIQUE (book_id, source_type, institution, signature, account_id);
DROP INDEX IF EXISTS idx_account_import_signatures_lookup;
CREATE INDEX idx_account_import_signatures_lookup ON account_import_signatures (book_id, source_type, signature);

-- zorv:down
ALTER TABLE account_import_signatures DROP CONSTRAINT account_import_signatures_book_source_inst_sig_account_key;
DELETE FROM account_import_signatures a
USING account_import_signatures b
WHERE a.book_id = b.book_id AND a.source_type = b.source_type AND a.signature = b.signature
  AND a.account_id = b.account_id AND a.id > b.id;
ALTER TABLE account_import_signatures
    ADD CONSTRAINT account_import_signatures_book_source_sig_account_key
    UNIQUE (book_id, source_type, signature, account_id);
ALTER TABLE account_import_signatures DROP COLUMN institution;
