-- A phone paired with a desktop installation. Its credential is the token of
-- the session it references: deleting the session removes the pairing. The
-- phone's own device_id is unique, so pairing it again replaces the old
-- pairing. Desktop mode runs on SQLite only; the table exists here so that
-- both engines' schemas stay identical.

-- zorv:up
CREATE TABLE phone_pairings (
    id uuid PRIMARY KEY,
    session_id uuid NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
    device_id uuid NOT NULL UNIQUE,
    name text NOT NULL,
    created_at timestamptz NOT NULL
);

ALTER TABLE install_settings ADD COLUMN phone_access boolean NOT NULL DEFAULT false;

-- zorv:down
ALTER TABLE install_settings DROP COLUMN IF EXISTS phone_access;
DROP TABLE IF EXISTS phone_pairings;
