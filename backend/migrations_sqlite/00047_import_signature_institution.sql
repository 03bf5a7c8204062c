-- Twin of the PostgreSQL script 00046_import_signature_institution.
-- A reference belongs to an institution. The empty text stands for a missing
-- institution rather than NULL, because NULLs never compare equal and the
-- key would stop working; every existing row gets "".

-- zorv:up
CREATE TABLE account_import_signatures_new (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type TEXT NOT NULL CHECK (source_type IN ('ofx', 'pdf', 'csv')),
    institution TEXT NOT NULL DEFAULT '',
    signature TEXT NOT NULL,
    label TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (book_id, source_type, institution, signature, account_id)
);
INSERT INTO account_import_signatures_new (id, book_id, account_id, source_type, institution, signature, label, created_at)
SELECT id, book_id, account_id, source_type, '', signature, label, created_at FROM account_import_signatures;
DROP TABLE account_import_signatures;
ALTER TABLE account_import_signatures_new RENAME TO account_import_signatures;
CREATE INDEX idx_account_import_signatures_account_id ON account_import_signatures (account_id);
CREATE INDEX idx_account_import_signatures_lookup ON account_import_signatures (book_id, source_type, signature);

-- zorv:down
SELECT 1;
