-- A sign-in history entry for an address whose sign-ins were made to wait
-- after repeated wrong passwords ("signin_paused"), so that members and
-- administrators see that someone kept guessing.

-- zorv:up
ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
    'oidc_ok', 'oidc_failed',
    'disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled',
    'signin_paused'));

-- zorv:down
DELETE FROM signin_attempts WHERE outcome = 'signin_paused';
ALTER TABLE signin_attempts DROP CONSTRAINT signin_attempts_outcome_check;
ALTER TABLE signin_attempts ADD CONSTRAINT signin_attempts_outcome_check CHECK (outcome IN (
    'password_ok', 'password_failed', 'factor_ok', 'factor_failed',
    'recovery_used', 'unknown_account', 'factor_cleared_by_admin',
    'oidc_ok', 'oidc_failed',
    'disabled_by_admin', 'enabled_by_admin', 'signin_refused_disabled'));
