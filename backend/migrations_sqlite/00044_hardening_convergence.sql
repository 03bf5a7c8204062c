-- Twin of the PostgreSQL script 00043_hardening_convergence.
-- Sign-ins through the identity provider are recorded in the history
-- (signin_attempts is made again, since SQLite cannot change a check), and a
-- member whose second factors an administrator cleared is asked to enrol
-- again at the next sign-in.

-- zorv:up
CREATE TABLE signin_attempts_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT REFERENCES households(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    email_given TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN (
        'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
        'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
        'oidc_ok', 'oidc_failed')),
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

ALTER TABLE users ADD COLUMN enrol_factor_prompt INTEGER NOT NULL DEFAULT 0;

-- zorv:down
-- signin_attempts keeps its wider check: rows may already use the new
-- outcomes.
ALTER TABLE users DROP COLUMN enrol_factor_prompt;
