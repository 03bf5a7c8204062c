-- Twin of the PostgreSQL script 00044_account_lifecycle.
-- E-mail changes confirmed from the new address (no uniqueness on the new
-- address: a constraint would reveal at request time that someone else is
-- moving to it; whoever confirms first wins), and access that an
-- administrator can revoke and give back. users and signin_attempts are made
-- again for their new checks. Foreign keys are off on the migration
-- connection, so dropping the old users table keeps every child row.

-- zorv:up
CREATE TABLE email_change_requests (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    new_email TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_email_change_requests_user_id ON email_change_requests (user_id);

CREATE TABLE users_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    role TEXT NOT NULL DEFAULT 'user' CHECK (role IN ('admin', 'user')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('pending', 'active', 'disabled')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    must_change_password INTEGER NOT NULL DEFAULT 0,
    enrol_factor_prompt INTEGER NOT NULL DEFAULT 0,
    disabled_at TEXT
);
INSERT INTO users_new (
    id, household_id, email, password_hash, role, status, created_at, updated_at,
    must_change_password, enrol_factor_prompt)
SELECT id, household_id, email, password_hash, role, status, created_at, updated_at,
       must_change_password, enrol_factor_prompt
FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
CREATE INDEX idx_users_household_id ON users (household_id);

CREATE TABLE signin_attempts_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT REFERENCES households(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    email_given TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN (
        'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
        'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
        'oidc_ok', 'oidc_failed',
        'disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled')),
    ip TEXT,
    user_agent TEXT,
    at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO signin_attempts_new (id, household_id, user_id, email_given, outcome, ip, user_agent, at)
SELECT id, household_id, user_id, email_given, outcome, ip, user_agent, at FROM signin_attempts;
DROP TABLE signin_attempts;
ALTER TABLE signin_attempts_new RENAME TO signin_attempts;
CREATE INDEX idx_signin_attempts_household_at ON signin_attempts (household_id, at DESC);
CREATE INDEX idx_signin_attempts_user_at ON signin_attempts (user_id, at DESC);
CREATE INDEX idx_signin_attempts_at ON signin_attempts (at);

-- zorv:down
-- The rebuilt users and signin_attempts keep their wider checks: rows may
-- already use the new values.
DROP TABLE IF EXISTS email_change_requests;
