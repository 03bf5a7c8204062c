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
