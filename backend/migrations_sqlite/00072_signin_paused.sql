-- Twin of the PostgreSQL script 00072_signin_paused.
-- A sign-in history entry for an address whose sign-ins were made to wait
-- after repeated wrong passwords ("signin_paused"). signin_attempts is made
-- again for its wider check (nothing refers to it).

-- zorv:up
CREATE TABLE signin_attempts_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT REFERENCES households(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    email_given TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN (
        'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
        'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
        'oidc_ok', 'oidc_failed',
        'disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled',
        'signin_paused')),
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
-- The rebuilt table keeps its wider check; its entries of the new kind go.
DELETE FROM signin_attempts WHERE outcome = 'signin_paused';
