-- Twin of the PostgreSQL script 00041_hardening.
-- Sign-in hardening: forced password changes, second factors (at most one
-- authenticator and one e-mail factor per member; the authenticator secret
-- stored sealed; last_step so that a code is never accepted twice), single-use
-- recovery codes (a new set replaces the old), remembered browsers keyed by
-- the hash of the cookie value, and the sign-in history, also of attempts on
-- unknown addresses. Limits and time-outs are configuration, never stored.

-- zorv:up
ALTER TABLE users ADD COLUMN must_change_password INTEGER NOT NULL DEFAULT 0;

CREATE TABLE user_second_factors (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('totp', 'email')),
    secret TEXT,
    last_step INTEGER,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (user_id, kind)
);

CREATE TABLE user_recovery_codes (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code_hash TEXT NOT NULL,
    used_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_user_recovery_codes_user ON user_recovery_codes (user_id);

CREATE TABLE remembered_browsers (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_used_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    expires_at TEXT NOT NULL,
    user_agent TEXT,
    ip TEXT
);
CREATE INDEX idx_remembered_browsers_user ON remembered_browsers (user_id);

CREATE TABLE signin_attempts (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT REFERENCES households(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    email_given TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN (
        'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
        'recovery_used', 'unknown_account', 'factor_cleared_by_admin')),
    ip TEXT,
    user_agent TEXT,
    at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_signin_attempts_household_at ON signin_attempts (household_id, at DESC);
CREATE INDEX idx_signin_attempts_user_at ON signin_attempts (user_id, at DESC);
CREATE INDEX idx_signin_attempts_at ON signin_attempts (at);

-- zorv:down
DROP TABLE IF EXISTS signin_attempts;
DROP TABLE IF EXISTS remembered_browsers;
DROP TABLE IF EXISTS user_recovery_codes;
DROP TABLE IF EXISTS user_second_factors;
ALTER TABLE users DROP COLUMN must_change_password;
