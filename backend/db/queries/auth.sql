-- name: CreateHousehold :one
INSERT INTO households (id, name)
VALUES (:id, :name)
RETURNING id, name, created_at;

-- name: CountUsers :one
SELECT count(*) FROM users;

-- name: CountHouseholds :one
SELECT count(*) FROM households;

-- name: CreateUser :one
INSERT INTO users (id, household_id, email, password_hash, role, status)
VALUES (:id, :household_id, :email, :password_hash, :role, :status)
RETURNING id, household_id, email, password_hash, created_at, updated_at, role, status,
          must_change_password, enrol_factor_prompt, disabled_at;

-- name: GetUserByID :one
SELECT id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at
FROM users
WHERE id = :id;

-- name: GetUserByEmail :one
SELECT id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at
FROM users
WHERE email = :email;

-- name: GetOldestUser :one
SELECT id, household_id, email, password_hash, created_at, updated_at, role, status,
       must_change_password, enrol_factor_prompt, disabled_at
FROM users
ORDER BY created_at ASC, id ASC
LIMIT 1;

-- name: CreateBook :one
INSERT INTO books (id, household_id, name)
VALUES (:id, :household_id, :name)
RETURNING id, name, created_at, household_id, auto_reconcile_imports;

-- name: MarkBookRestoring :exec
INSERT INTO book_restores (book_id) VALUES (:book_id);

-- name: FinishBookRestore :execrows
DELETE FROM book_restores WHERE book_id = :book_id;

-- name: MarkBookRestoreJob :exec
INSERT INTO book_restore_jobs (job_id, book_id, user_id) VALUES (:job_id, :book_id, :user_id);

-- name: GetBookRestoredByJob :one
SELECT b.id, b.name, b.created_at, b.household_id, b.auto_reconcile_imports
FROM book_restore_jobs j
JOIN books b ON b.id = j.book_id
WHERE j.job_id = :job_id AND j.user_id = :user_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = b.id);

-- name: ListRestoringBooks :many
SELECT b.id, b.name, b.created_at, b.household_id, b.auto_reconcile_imports
FROM books b
JOIN book_restores r ON r.book_id = b.id
ORDER BY b.created_at ASC, b.id ASC;

-- name: GetBookForHousehold :one
SELECT id, name, created_at, household_id, auto_reconcile_imports
FROM books
WHERE id = :id AND household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = books.id);

-- name: GetOldestBookForHousehold :one
SELECT id, name, created_at, household_id, auto_reconcile_imports
FROM books
WHERE household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = books.id)
ORDER BY created_at ASC, id ASC
LIMIT 1;

-- name: ReparentAllBooksToHousehold :exec
UPDATE books SET household_id = :household_id;

-- name: CreateSession :one
INSERT INTO sessions (id, user_id, token_hash, expires_at, user_agent, ip, active_book_id)
VALUES (:id, :user_id, :token_hash, :expires_at, :user_agent, :ip, :active_book_id)
RETURNING id, user_id, token_hash, created_at, expires_at, last_seen_at, user_agent, ip, active_book_id;

-- name: TouchSession :exec
UPDATE sessions SET last_seen_at = :last_seen_at WHERE id = :id;

-- name: SetSessionActiveBook :exec
UPDATE sessions SET active_book_id = :active_book_id WHERE id = :id;

-- name: DeleteSession :exec
DELETE FROM sessions WHERE token_hash = :token_hash;

-- name: DeleteOtherSessions :exec
DELETE FROM sessions WHERE user_id = :user_id AND id <> :id;

-- name: DeleteExpiredSessions :execrows
DELETE FROM sessions
WHERE COALESCE(user_agent, '') NOT IN ('desktop', 'phone')
  AND (expires_at <= :expires_at OR last_seen_at < :last_seen_at OR created_at < :created_at);

-- name: DeleteExpiredEmailChanges :execrows
DELETE FROM email_change_requests
WHERE expires_at < :expires_at OR consumed_at IS NOT NULL;

-- name: CreateEmailChangeRequest :one
INSERT INTO email_change_requests (id, user_id, new_email, token_hash, expires_at)
VALUES (:id, :user_id, :new_email, :token_hash, :expires_at)
RETURNING id, user_id, new_email, token_hash, expires_at, consumed_at, created_at;
