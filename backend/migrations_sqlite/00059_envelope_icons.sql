-- Twin of the PostgreSQL script 00058_envelope_icons.
-- Envelope icons; favicon_fetched_at is the "has an icon" flag and the icon's
-- cache-buster.

-- zorv:up
CREATE TABLE envelope_favicons (
    envelope_id TEXT NOT NULL PRIMARY KEY REFERENCES envelopes(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    data BLOB NOT NULL,
    fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
ALTER TABLE envelopes ADD COLUMN favicon_fetched_at TEXT;

-- zorv:down
ALTER TABLE envelopes DROP COLUMN favicon_fetched_at;
DROP TABLE IF EXISTS envelope_favicons;
