-- Sign-ins through the identity provider are recorded in the history, and a
-- member whose second factors an administrator cleared is asked to enrol
-- again at the next sign-in.

-- zorv:up
ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
    'oidc_ok', 'oidc_failed'));

ALTER TABLE users ADD COLUMN enrol_factor_prompt boolean NOT NULL DEFAULT false;

-- zorv:down
ALTER TABLE users DROP COLUMN IF EXISTS enrol_factor_prompt;
DELETE FROM signin_attempts WHERE outcome IN ('oidc_ok', 'oidc_failed');
ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin'));
