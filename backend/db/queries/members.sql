-- name: ListUsersForHousehold :many
SELECT id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at
FROM users
WHERE household_id = :household_id
ORDER BY created_at ASC, id ASC;

-- name: CountAdmins :one
SELECT count(*) FROM users
WHERE household_id = :household_id AND role = 'admin' AND status = 'active' AND id <> :id;

-- name: CreateInvitedUser :one
INSERT INTO users (id, household_id, email, password_hash, role, status)
VALUES (:id, :household_id, :email, NULL, 'user', 'pending')
RETURNING id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at;

-- name: DeletePendingUser :execrows
DELETE FROM users
WHERE id = :id AND household_id = :household_id AND status = 'pending';

-- name: DeleteAllSessionsForUser :exec
DELETE FROM sessions WHERE user_id = :user_id;

-- name: DeleteOutstandingEmailChangesForUser :exec
DELETE FROM email_change_requests WHERE user_id = :user_id AND consumed_at IS NULL;

-- name: CreateInvitation :one
INSERT INTO invitations (id, user_id, household_id, token_hash, expires_at, created_by)
VALUES (:id, :user_id, :household_id, :token_hash, :expires_at, :created_by)
RETURNING id, user_id, household_id, token_hash, expires_at, consumed_at, created_by, created_at;

-- name: DeleteOutstandingInvitationsForUser :exec
DELETE FROM invitations WHERE user_id = :user_id AND consumed_at IS NULL;

-- name: CreateOIDCIdentity :one
INSERT INTO oidc_identities (id, user_id, provider, subject, email)
VALUES (:id, :user_id, :provider, :subject, :email)
RETURNING id, user_id, provider, subject, email, created_at;

-- name: GetOIDCIdentity :one
SELECT id, user_id, provider, subject, email, created_at
FROM oidc_identities
WHERE provider = :provider AND subject = :subject;
