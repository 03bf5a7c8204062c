-- Twin of the PostgreSQL script 00029_invitations.
-- A single-use, time-limited grant that lets one address set a password and
-- activate its account; administrator resets issue one too. Only the SHA-256
-- of the token is stored.

-- zorv:up
CREATE TABLE invitations (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    consumed_at TEXT,
    created_by TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_invitations_user_id ON invitations (user_id);

-- zorv:down
DROP TABLE IF EXISTS invitations;
