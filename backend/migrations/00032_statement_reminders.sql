-- Statement reminders. A notification exists whether or not anybody is
-- reached by it; delivery and dismissals are recorded per member in their own
-- tables. The unique index on (account, kind, due date) is the whole
-- exactly-once guarantee: production inserts and ignores the conflict.

-- zorv:up
ALTER TABLE accounts ADD COLUMN statement_day integer CHECK (statement_day BETWEEN 1 AND 31);

CREATE TABLE notifications (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind text NOT NULL,
    due_date date NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX idx_notifications_unique_due ON notifications (account_id, kind, due_date);
CREATE INDEX idx_notifications_household ON notifications (household_id, due_date DESC);

CREATE TABLE notification_dismissals (
    notification_id uuid NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    dismissed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (notification_id, user_id)
);

CREATE TABLE notification_email_attempts (
    notification_id uuid NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    attempted_at timestamptz NOT NULL DEFAULT now(),
    succeeded boolean NOT NULL,
    error text,
    PRIMARY KEY (notification_id, user_id)
);

CREATE TABLE user_notification_preferences (
    user_id uuid PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    show_on_signin boolean NOT NULL DEFAULT false,
    email_enabled boolean NOT NULL DEFAULT false,
    updated_at timestamptz NOT NULL DEFAULT now()
);

-- zorv:down
DROP TABLE IF EXISTS user_notification_preferences;
DROP TABLE IF EXISTS notification_email_attempts;
DROP TABLE IF EXISTS notification_dismissals;
DROP TABLE IF EXISTS notifications;
ALTER TABLE accounts DROP COLUMN IF EXISTS statement_day;
