-- Twin of the PostgreSQL script 00034_institution_website.
-- Institution icons, keyed by book and name so that a row lines up with the
-- free-text institution of accounts.

-- zorv:up
CREATE TABLE institutions (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    website_url TEXT,
    favicon_fetched_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (book_id, name)
);

CREATE TABLE institution_favicons (
    institution_id TEXT NOT NULL PRIMARY KEY REFERENCES institutions(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    data BLOB NOT NULL,
    fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

-- zorv:down
DROP TABLE IF EXISTS institution_favicons;
DROP TABLE IF EXISTS institutions;
