-- Twin of the PostgreSQL script 00037_simplefin_identity_rekey.
-- A synced identity is keyed by the service's own account identifier within
-- the book instead of the reported account's row, which the cascade deletes
-- with the connection: identities must survive a disconnect, a reconnect and
-- a restore. Each identity is copied with its reported account's sfin_id; an
-- identity whose reported account is gone is not copied.

-- zorv:up
CREATE TABLE simplefin_transaction_ids_new (
    transaction_id TEXT NOT NULL PRIMARY KEY REFERENCES transactions(id) ON DELETE CASCADE,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    sfin_account_id TEXT NOT NULL,
    sfin_id TEXT NOT NULL,
    pending INTEGER NOT NULL DEFAULT 0,
    last_reported_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (book_id, sfin_account_id, sfin_id)
);
INSERT INTO simplefin_transaction_ids_new (transaction_id, book_id, sfin_account_id, sfin_id, pending, last_reported_at)
SELECT t.transaction_id, t.book_id, a.sfin_id, t.sfin_id, t.pending, t.last_reported_at
FROM simplefin_transaction_ids t
JOIN simplefin_accounts a ON a.id = t.simplefin_account_id
WHERE true
ON CONFLICT (book_id, sfin_account_id, sfin_id) DO NOTHING;
DROP TABLE simplefin_transaction_ids;
ALTER TABLE simplefin_transaction_ids_new RENAME TO simplefin_transaction_ids;
CREATE INDEX idx_simplefin_transaction_ids_book ON simplefin_transaction_ids (book_id);

-- zorv:down
SELECT 1;
