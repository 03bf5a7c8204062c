-- Account icons. The bytes live in a side table so the account row, read on
-- every list, stays small; favicon_fetched_at is the "has an icon" flag and
-- the icon's cache-buster.

-- zorv:up
ALTER TABLE accounts
    ADD COLUMN website_url text,
    ADD COLUMN favicon_fetched_at timestamptz;

CREATE TABLE account_favicons (
    account_id uuid PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    content_type text NOT NULL,
    data bytea NOT NULL,
    fetched_at timestamptz NOT NULL DEFAULT now()
);

-- zorv:down
DROP TABLE IF EXISTS account_favicons;
ALTER TABLE accounts DROP COLUMN IF EXISTS favicon_fetched_at, DROP COLUMN IF EXISTS website_url;
