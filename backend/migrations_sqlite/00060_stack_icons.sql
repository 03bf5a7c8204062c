-- Twin of the PostgreSQL script 00059_stack_icons.
-- Stack icons, stored like envelope icons.

-- zorv:up
CREATE TABLE stack_favicons (
    stack_id TEXT NOT NULL PRIMARY KEY REFERENCES stacks(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    data BLOB NOT NULL,
    fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
ALTER TABLE stacks ADD COLUMN favicon_fetched_at TEXT;

-- zorv:down
ALTER TABLE stacks DROP COLUMN favicon_fetched_at;
DROP TABLE IF EXISTS stack_favicons;
