-- name: GetFactors :many
SELECT id, user_id, kind, secret, last_step, created_at
FROM user_second_factors
WHERE user_id = :user_id
ORDER BY kind ASC;

-- name: GetRememberedByHash :one
SELECT id, user_id, token_hash, created_at, last_used_at, expires_at, user_agent, ip
FROM remembered_browsers
WHERE token_hash = :token_hash AND expires_at > :expires_at;

-- name: TouchRemembered :exec
UPDATE remembered_browsers SET last_used_at = :last_used_at WHERE id = :id;

-- name: DeleteRememberedForUser :exec
DELETE FROM remembered_browsers WHERE user_id = :user_id;

-- name: DeleteExpiredRemembered :execrows
DELETE FROM remembered_browsers WHERE expires_at <= :expires_at;

-- name: InsertSigninAttempt :exec
INSERT INTO signin_attempts (id, household_id, user_id, email_given, outcome, ip, user_agent, at)
VALUES (:id, :household_id, :user_id, :email_given, :outcome, :ip, :user_agent, :at);

-- name: DeleteSigninAttemptsBefore :execrows
DELETE FROM signin_attempts WHERE at < :at;

-- name: SetFactorLastStep :execrows
UPDATE user_second_factors
SET last_step = :last_step
WHERE id = :id AND (last_step IS NULL OR last_step < :last_step);

-- name: DeleteFactor :execrows
DELETE FROM user_second_factors WHERE user_id = :user_id AND kind = :kind;

-- name: DeleteFactorsForUser :exec
DELETE FROM user_second_factors WHERE user_id = :user_id;

-- name: InsertRecoveryCode :exec
INSERT INTO user_recovery_codes (id, user_id, code_hash)
VALUES (:id, :user_id, :code_hash);

-- name: ListRecoveryCodes :many
SELECT id, user_id, code_hash, used_at, created_at
FROM user_recovery_codes
WHERE user_id = :user_id
ORDER BY created_at ASC;

-- name: CountUnusedRecoveryCodes :one
SELECT count(*) FROM user_recovery_codes WHERE user_id = :user_id AND used_at IS NULL;

-- name: MarkRecoveryCodeUsed :execrows
UPDATE user_recovery_codes SET used_at = :used_at WHERE id = :id AND used_at IS NULL;

-- name: DeleteRecoveryCodesForUser :exec
DELETE FROM user_recovery_codes WHERE user_id = :user_id;

-- name: InsertRememberedBrowser :one
INSERT INTO remembered_browsers (id, user_id, token_hash, expires_at, user_agent, ip)
VALUES (:id, :user_id, :token_hash, :expires_at, :user_agent, :ip)
RETURNING id, user_id, token_hash, created_at, last_used_at, expires_at, user_agent, ip;

-- name: ListRememberedForUser :many
SELECT id, user_id, token_hash, created_at, last_used_at, expires_at, user_agent, ip
FROM remembered_browsers
WHERE user_id = :user_id AND expires_at > :expires_at
ORDER BY last_used_at DESC;

-- name: DeleteRemembered :execrows
DELETE FROM remembered_browsers WHERE id = :id AND user_id = :user_id;

-- name: ListSigninAttemptsForUser :many
SELECT id, household_id, user_id, email_given, outcome, ip, user_agent, at
FROM signin_attempts
WHERE user_id = :user_id
ORDER BY at DESC
LIMIT :limit;

-- name: ListSigninAttemptsForHousehold :many
-- The household's own attempts; those that name no member (an unknown
-- address) only while the server holds this one household, whose they are
-- then: another household never sees what was typed at the sign-in form.
SELECT id, household_id, user_id, email_given, outcome, ip, user_agent, at
FROM signin_attempts
WHERE household_id = :household_id
   OR (household_id IS NULL AND (SELECT count(*) FROM households) = 1)
ORDER BY at DESC
LIMIT :limit;
