-- A member may keep several books. Sessions remember the book they work in,
-- and memberships say which books a user may open; every existing user is a
-- member of the book it already had.

-- zorv:up
ALTER TABLE sessions
    ADD COLUMN active_household_id uuid REFERENCES households(id) ON DELETE SET NULL;

CREATE TABLE book_memberships (
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, household_id)
);

INSERT INTO book_memberships (user_id, household_id, created_at)
SELECT id, household_id, created_at FROM users
ON CONFLICT DO NOTHING;

-- zorv:down
DROP TABLE IF EXISTS book_memberships;
ALTER TABLE sessions DROP COLUMN IF EXISTS active_household_id;
