-- A synced identity is keyed by the service's own account identifier within
-- the book rather than by the reported account's row, which goes with the
-- connection: identities must survive a disconnect, a reconnect and a
-- restore.

-- zorv:up
ALTER TABLE simplefin_transaction_ids ADD COLUMN sfin_account_id text NOT NULL DEFAULT '';

UPDATE simplefin_transaction_ids t
SET sfin_account_id = a.sfin_id
FROM simplefin_accounts a
WHERE a.id = t.simplefin_account_id;

ALTER TABLE simplefin_transaction_ids DROP COLUMN simplefin_account_id;
ALTER TABLE simplefin_transaction_ids ALTER COLUMN sfin_account_id DROP DEFAULT;
ALTER TABLE simplefin_transaction_ids
    ADD CONSTRAINT simplefin_transaction_ids_book_account_sfin_key UNIQUE (book_id, sfin_account_id, sfin_id);
CREATE INDEX idx_simplefin_transaction_ids_book ON simplefin_transaction_ids (book_id);

-- zorv:down
-- The reported-account rows an identity came from may be gone; nothing is
-- reversed.
SELECT 1;
