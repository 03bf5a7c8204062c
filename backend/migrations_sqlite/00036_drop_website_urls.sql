-- Twin of the PostgreSQL script 00035_drop_website_urls.
-- The icon is kept, the address it came from is not.

-- zorv:up
ALTER TABLE accounts DROP COLUMN website_url;
ALTER TABLE institutions DROP COLUMN website_url;

-- zorv:down
ALTER TABLE institutions ADD COLUMN website_url TEXT;
ALTER TABLE accounts ADD COLUMN website_url TEXT;
