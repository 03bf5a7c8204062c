-- Twin of the PostgreSQL script 00080_write_keys.
-- The keys of writes a client may send again when their answer was lost:
-- each household's key of one intended change, with a digest of the request
-- that carried it and the answer it was given, kept for a while so that a
-- repeat is answered with that answer instead of being done again.

-- zorv:up
CREATE TABLE write_keys (
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    request_digest BLOB NOT NULL,
    status INTEGER NOT NULL DEFAULT 0,
    content_type TEXT NOT NULL DEFAULT '',
    answer BLOB NOT NULL DEFAULT X'',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (book_id, key)
);
CREATE INDEX idx_write_keys_book_created ON write_keys (book_id, created_at);
CREATE INDEX idx_write_keys_created ON write_keys (created_at);

-- zorv:down
DROP TABLE IF EXISTS write_keys;
