-- Twin of the PostgreSQL script 00075_simplefin_account_openings.
-- The opening balance a sync sets belongs to the book account, not to the
-- reported account that happened to be linked to it: the mark moves to a
-- table of its own, keyed by the book account.

-- zorv:up
CREATE TABLE simplefin_account_openings (
    account_id TEXT NOT NULL PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    set_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_simplefin_account_openings_book ON simplefin_account_openings (book_id);
INSERT INTO simplefin_account_openings (account_id, book_id)
SELECT DISTINCT account_id, book_id FROM simplefin_accounts
WHERE opening_balance_set <> 0 AND account_id IS NOT NULL
ON CONFLICT (account_id) DO NOTHING;
ALTER TABLE simplefin_accounts DROP COLUMN opening_balance_set;

-- zorv:down
ALTER TABLE simplefin_accounts ADD COLUMN opening_balance_set INTEGER NOT NULL DEFAULT 0;
UPDATE simplefin_accounts SET opening_balance_set = 1
WHERE account_id IN (SELECT account_id FROM simplefin_account_openings);
DROP TABLE IF EXISTS simplefin_account_openings;
