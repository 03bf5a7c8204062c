-- Twin of the PostgreSQL script 00023_books.
-- A member may keep several books. Sessions remember the book they work in,
-- and memberships say which books a user may open; every existing user is a
-- member of the book it already had.

-- zorv:up
ALTER TABLE sessions ADD COLUMN active_household_id TEXT REFERENCES households(id) ON DELETE SET NULL;

CREATE TABLE book_memberships (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (user_id, household_id)
);

INSERT INTO book_memberships (user_id, household_id, created_at)
SELECT id, household_id, created_at FROM users WHERE true
ON CONFLICT (user_id, household_id) DO NOTHING;

-- zorv:down
DROP TABLE IF EXISTS book_memberships;
ALTER TABLE sessions DROP COLUMN active_household_id;
