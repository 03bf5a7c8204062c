-- Twin of the PostgreSQL script 00033_account_website.
-- Account icons. The bytes live in a side table so the account row, read on
-- every list, stays small; favicon_fetched_at is the "has an icon" flag.

-- zorv:up
ALTER TABLE accounts ADD COLUMN website_url TEXT;
ALTER TABLE accounts ADD COLUMN favicon_fetched_at TEXT;

CREATE TABLE account_favicons (
    account_id TEXT NOT NULL PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    data BLOB NOT NULL,
    fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

-- zorv:down
DROP TABLE IF EXISTS account_favicons;
ALTER TABLE accounts DROP COLUMN favicon_fetched_at;
ALTER TABLE accounts DROP COLUMN website_url;
