-- A single-use, time-limited grant that lets one member set a password and
-- become active; an administrator's reset issues one too. Only the SHA-256 of
-- the token is stored.

-- zorv:up
CREATE TABLE invitations (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    token_hash text NOT NULL UNIQUE,
    expires_at timestamptz NOT NULL,
    consumed_at timestamptz,
    created_by uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_invitations_user_id ON invitations (user_id);

-- zorv:down
DROP TABLE IF EXISTS invitations;
