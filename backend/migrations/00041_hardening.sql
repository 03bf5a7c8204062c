-- Sign-in hardening: forced password changes, second factors (at most one
-- authenticator and one e-mail factor per member; the authenticator secret
-- stored sealed; last_step so that a code is never accepted twice), single-use
-- recovery codes, remembered browsers keyed by the hash of the cookie value,
-- and the sign-in history, also of attempts on unknown addresses. Limits and
-- time-outs are configuration, never stored.

-- zorv:up
ALTER TABLE users ADD COLUMN must_change_password boolean NOT NULL DEFAULT false;

CREATE TABLE user_second_factors (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('totp', 'email')),
    secret text,
    last_step bigint,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (user_id, kind)
);

CREATE TABLE user_recovery_codes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code_hash text NOT NULL,
    used_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_user_recovery_codes_user ON user_recovery_codes (user_id);

CREATE TABLE remembered_browsers (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_used_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    user_agent text,
    ip text
);
CREATE INDEX idx_remembered_browsers_user ON remembered_browsers (user_id);

CREATE TABLE signin_attempts (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid REFERENCES households(id) ON DELETE CASCADE,
    user_id uuid REFERENCES users(id) ON DELETE SET NULL,
    email_given text NOT NULL,
    outcome text NOT NULL CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
        'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
        'recovery_used', 'unknown_account', 'factor_cleared_by_admin')),
    ip text,
    user_agent text,
    at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_signin_attempts_household_at ON signin_attempts (household_id, at DESC);
CREATE INDEX idx_signin_attempts_user_at ON signin_attempts (user_id, at DESC);
CREATE INDEX idx_signin_attempts_at ON signin_attempts (at);

-- zorv:down
DROP TABLE IF EXISTS signin_attempts;
DROP TABLE IF EXISTS remembered_browsers;
DROP TABLE IF EXISTS user_recovery_codes;
DROP TABLE IF EXISTS user_second_factors;
ALTER TABLE users DROP COLUMN IF EXISTS must_change_password;
