-- Twin of the PostgreSQL script 00045_import_reference_ambiguity.
-- Two accounts at different institutions can end in the same digits, and the
-- old key (book, source type, signature) silently dropped the second one: the
-- key now includes the account. Resolution reads every account matching a
-- reference, hence the lookup index.

-- zorv:up
CREATE TABLE account_import_signatures_new (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type TEXT NOT NULL CHECK (source_type IN ('ofx', 'pdf', 'csv')),
    signature TEXT NOT NULL,
    label TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (book_id, source_type, signature, account_id)
);
INSERT INTO account_import_signatures_new (id, book_id, account_id, source_type, signature, label, created_at)
SELECT id, book_id, account_id, source_type, signature, label, created_at FROM account_import_signatures;
DROP TABLE account_import_signatures;
ALTER TABLE account_import_signatures_new RENAME TO account_import_signatures;
CREATE INDEX idx_account_import_signatures_account_id ON account_import_signatures (account_id);
CREATE INDEX idx_account_import_signatures_lookup ON account_import_signatures (book_id, source_type, signature);

-- zorv:down
SELECT 1;
