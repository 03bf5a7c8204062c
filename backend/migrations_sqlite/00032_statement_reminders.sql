-- Twin of the PostgreSQL script 00032_statement_reminders.
-- Statement reminders. A notification exists whether or not anybody is
-- reached by it; delivery state and dismissals are per member in their own
-- tables. The unique index on (account, kind, due date) is the whole
-- exactly-once guarantee: production ignores the conflict, so re-running a
-- day, restarting mid-pass or two processes on one database converge on one
-- row.

-- zorv:up
ALTER TABLE accounts ADD COLUMN statement_day INTEGER CHECK (statement_day BETWEEN 1 AND 31);

CREATE TABLE notifications (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    due_date TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE UNIQUE INDEX idx_notifications_unique_due ON notifications (account_id, kind, due_date);
CREATE INDEX idx_notifications_household ON notifications (household_id, due_date DESC);

CREATE TABLE notification_dismissals (
    notification_id TEXT NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    dismissed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (notification_id, user_id)
);

CREATE TABLE notification_email_attempts (
    notification_id TEXT NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    attempted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    succeeded INTEGER NOT NULL,
    error TEXT,
    PRIMARY KEY (notification_id, user_id)
);

CREATE TABLE user_notification_preferences (
    user_id TEXT NOT NULL PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    show_on_signin INTEGER NOT NULL DEFAULT 0,
    email_enabled INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

-- zorv:down
DROP TABLE IF EXISTS user_notification_preferences;
DROP TABLE IF EXISTS notification_email_attempts;
DROP TABLE IF EXISTS notification_dismissals;
DROP TABLE IF EXISTS notifications;
ALTER TABLE accounts DROP COLUMN statement_day;
