-- The opening balance a sync sets belongs to the book account, not to the
-- reported account that happened to be linked to it: a relink, a renumbered
-- bank account and a reconnect each bring a new reported account, and must
-- not set the opening again. The mark moves to a table of its own, keyed by
-- the book account; every reported account that had it set passes it on.

-- zorv:up
CREATE TABLE simplefin_account_openings (
    account_id uuid PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    set_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_simplefin_account_openings_book ON simplefin_account_openings (book_id);
INSERT INTO simplefin_account_openings (account_id, book_id)
SELECT DISTINCT account_id, book_id FROM simplefin_accounts
WHERE opening_balance_set AND account_id IS NOT NULL
ON CONFLICT (account_id) DO NOTHING;
ALTER TABLE simplefin_accounts DROP COLUMN opening_balance_set;

-- zorv:down
ALTER TABLE simplefin_accounts ADD COLUMN opening_balance_set boolean NOT NULL DEFAULT false;
UPDATE simplefin_accounts a SET opening_balance_set = true
FROM simplefin_account_openings o WHERE o.account_id = a.account_id;
DROP TABLE IF EXISTS simplefin_account_openings;
