-- name: SetUserActive :one
UPDATE users
SET status = 'active', disabled_at = NULL, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND household_id = :household_id
RETURNING id, household_id, email, password_hash, role, status, created_at, updated_at,
       must_change_password, enrol_factor_prompt, disabled_at;

-- name: SetUserDisabled :one
UPDATE users
SET status = 'disabled', disabled_at = strftime('%Y-%m-%d %H:%M:%f', 'now'), updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND household_id = :household_id
RETURNING id, household_id, email, password_hash, role, status, created_at, updated_at,
       must_change_password, enrol_factor_prompt, disabled_at;

-- name: SetUserPending :exec
UPDATE users
SET password_hash = NULL, status = 'pending', updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id;

-- name: GetUsableInvitationByTokenHash :one
SELECT id, user_id, household_id, token_hash, expires_at, consumed_at, created_by, created_at
FROM invitations
WHERE token_hash = :token_hash AND consumed_at IS NULL AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');

-- name: GetOutstandingInvitationForUser :one
SELECT id, user_id, household_id, token_hash, expires_at, consumed_at, created_by, created_at
FROM invitations
WHERE user_id = :user_id AND consumed_at IS NULL AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now')
ORDER BY created_at DESC
LIMIT 1;

-- name: ConsumeInvitation :execrows
UPDATE invitations SET consumed_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND consumed_at IS NULL AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');
