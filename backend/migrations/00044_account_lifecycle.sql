-- E-mail changes confirmed from the new address (no uniqueness on the new
-- address: a constraint would reveal at request time that someone else is
-- moving to it; whoever confirms first wins), and access that an
-- administrator can revoke and give back. disabled_at is informational; the
-- status is what is enforced.

-- zorv:up
CREATE TABLE email_change_requests (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    new_email text NOT NULL,
    token_hash text NOT NULL UNIQUE,
    expires_at timestamptz NOT NULL,
    consumed_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_email_change_requests_user_id ON email_change_requests (user_id);

ALTER TABLE users DROP CONSTRAINT users_status_check;
ALTER TABLE users ADD CONSTRAINT users_status_check CHECK (status IN ('pending', 'active', 'disabled'));
ALTER TABLE users ADD COLUMN disabled_at timestamptz;

ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
    'oidc_ok', 'oidc_failed',
    'disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled'));

-- zorv:down
DELETE FROM signin_attempts WHERE outcome IN ('disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled');
ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
    'oidc_ok', 'oidc_failed'));
ALTER TABLE users DROP COLUMN IF EXISTS disabled_at;
UPDATE users SET status = 'pending' WHERE status = 'disabled';
ALTER TABLE users DROP CONSTRAINT users_status_check;
ALTER TABLE users ADD CONSTRAINT users_status_check CHECK (status IN ('pending', 'active'));
DROP TABLE IF EXISTS email_change_requests;
