-- Twin of the PostgreSQL script 00053_feedback.
-- The installation's single settings row (id 1; it belongs to the
-- installation and is never exported with a book), each member's answer on
-- crash reports, and copies of sent crash reports (the newest 50 per member;
-- a NULL user is the server's own crash). Written reports are never stored.

-- zorv:up
CREATE TABLE install_settings (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    install_id TEXT NOT NULL,
    server_crash_reports INTEGER,
    server_crash_answered_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    server_crash_answered_at TEXT,
    reports_enabled INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE user_feedback_preferences (
    user_id TEXT NOT NULL PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    crash_reports INTEGER,
    answered_at TEXT
);

CREATE TABLE sent_crash_reports (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
    event_id TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    body TEXT NOT NULL
);
CREATE INDEX sent_crash_reports_user ON sent_crash_reports (user_id, sent_at DESC);

-- zorv:down
DROP TABLE IF EXISTS sent_crash_reports;
DROP TABLE IF EXISTS user_feedback_preferences;
DROP TABLE IF EXISTS install_settings;
