-- name: SetUserRole :one
UPDATE users
SET role = :role, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND household_id = :household_id
RETURNING id, household_id, email, password_hash, role, status, created_at, updated_at,
          must_change_password, enrol_factor_prompt, disabled_at;

-- name: SetUserPassword :exec
UPDATE users
SET password_hash = :password_hash,
    status = CASE WHEN status = 'disabled' THEN status ELSE 'active' END,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id;

-- name: SetMustChangePassword :exec
UPDATE users
SET must_change_password = :must_change_password, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id;

-- name: GetSessionByTokenHash :one
SELECT id, user_id, token_hash, created_at, expires_at, last_seen_at, user_agent, ip, active_book_id
FROM sessions
WHERE token_hash = :token_hash AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');

-- name: GetSessionCaller :one
SELECT s.id, s.user_id, s.token_hash, s.created_at, s.expires_at, s.last_seen_at, s.user_agent, s.ip,
       s.active_book_id, u.household_id, u.email, u.password_hash, u.created_at AS user_created_at, u.role, u.status,
       u.must_change_password, u.enrol_factor_prompt, u.disabled_at,
       b.id IS NOT NULL AS active_book_visible
FROM sessions s
JOIN users u ON u.id = s.user_id
LEFT JOIN books b ON b.id = s.active_book_id AND b.household_id = u.household_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = b.id)
WHERE s.token_hash = :token_hash AND s.expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');

-- name: GetDesktopSessionForUser :one
SELECT id, user_id, token_hash, created_at, expires_at, last_seen_at, user_agent, ip, active_book_id
FROM sessions
WHERE user_id = :user_id AND user_agent = 'desktop' AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now')
ORDER BY created_at DESC
LIMIT 1;

-- name: ListSessionsForUser :many
SELECT id, user_id, token_hash, created_at, expires_at, last_seen_at, user_agent, ip, active_book_id
FROM sessions
WHERE user_id = :user_id AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now')
ORDER BY last_seen_at DESC;

-- name: SetUserEmail :one
UPDATE users
SET email = :email, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id
RETURNING id, household_id, email, password_hash, role, status, created_at, updated_at,
          must_change_password, enrol_factor_prompt, disabled_at;

-- name: GetUsableEmailChangeByTokenHash :one
SELECT id, user_id, new_email, token_hash, expires_at, consumed_at, created_at
FROM email_change_requests
WHERE token_hash = :token_hash AND consumed_at IS NULL
  AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');

-- name: GetOutstandingEmailChangeForUser :one
SELECT id, user_id, new_email, token_hash, expires_at, consumed_at, created_at
FROM email_change_requests
WHERE user_id = :user_id AND consumed_at IS NULL
  AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now')
ORDER BY created_at DESC
LIMIT 1;

-- name: ConsumeEmailChangeRequest :execrows
UPDATE email_change_requests
SET consumed_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE id = :id AND consumed_at IS NULL
  AND expires_at > strftime('%Y-%m-%d %H:%M:%f', 'now');
