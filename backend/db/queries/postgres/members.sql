-- name: SetUserActive :one
UPDATE users
SET status = 'active', disabled_at = NULL, updated_at = now()
WHERE id = :id AND household_id = :household_id
RETURNING id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at;

-- name: SetUserDisabled :one
UPDATE users
SET status = 'disabled', disabled_at = now(), updated_at = now()
WHERE id = :id AND household_id = :household_id
RETURNING id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at;

-- name: SetUserPending :exec
UPDATE users
SET password_hash = NULL, status = 'pending', updated_at = now()
WHERE id = :id;

-- name: GetUsableInvitationByTokenHash :one
SELECT id, user_id, household_id, token_hash, expires_at, consumed_at, created_by, created_at
FROM invitations
WHERE token_hash = :token_hash AND consumed_at IS NULL AND expires_at > now();

-- name: GetOutstandingInvitationForUser :one
SELECT id, user_id, household_id, token_hash, expires_at, consumed_at, created_by, created_at
FROM invitations
WHERE user_id = :user_id AND consumed_at IS NULL AND expires_at > now()
ORDER BY created_at DESC
LIMIT 1;

-- name: ConsumeInvitation :execrows
UPDATE invitations SET consumed_at = now()
WHERE id = :id AND consumed_at IS NULL AND expires_at > now();

-- name: LockHousehold :one
SELECT id FROM households WHERE id = :id FOR UPDATE;
