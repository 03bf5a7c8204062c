-- Twin of the PostgreSQL script 00057_phone_pairing.
-- A paired phone. Deleting its session removes it, and the phone's own
-- device_id is unique, so pairing the same phone again replaces the old
-- pairing.

-- zorv:up
CREATE TABLE phone_pairings (
    id TEXT NOT NULL PRIMARY KEY,
    session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL
);

ALTER TABLE install_settings ADD COLUMN phone_access INTEGER NOT NULL DEFAULT 0;

-- zorv:down
ALTER TABLE install_settings DROP COLUMN phone_access;
DROP TABLE IF EXISTS phone_pairings;
