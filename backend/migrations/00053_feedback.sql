-- The installation's single settings row (never exported: the install
-- identifier belongs to the installation), each member's answer on crash
-- reports, and copies of the crash reports that were sent (a NULL user is the
-- server's own crash). Written reports are never stored.

-- zorv:up
CREATE TABLE install_settings (
    id integer PRIMARY KEY CHECK (id = 1),
    install_id uuid NOT NULL,
    server_crash_reports boolean,
    server_crash_answered_by uuid REFERENCES users(id) ON DELETE SET NULL,
    server_crash_answered_at timestamptz,
    reports_enabled boolean NOT NULL DEFAULT true
);

CREATE TABLE user_feedback_preferences (
    user_id uuid PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    crash_reports boolean,
    answered_at timestamptz
);

CREATE TABLE sent_crash_reports (
    id uuid PRIMARY KEY,
    user_id uuid REFERENCES users(id) ON DELETE CASCADE,
    event_id text NOT NULL,
    sent_at timestamptz NOT NULL,
    body text NOT NULL
);
CREATE INDEX sent_crash_reports_user ON sent_crash_reports (user_id, sent_at DESC);

-- zorv:down
DROP TABLE IF EXISTS sent_crash_reports;
DROP TABLE IF EXISTS user_feedback_preferences;
DROP TABLE IF EXISTS install_settings;
