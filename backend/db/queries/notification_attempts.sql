-- The e-mail delivery of reminders: at most one attempt per reminder and
-- member, successful or not, so a failed send is never retried.

-- name: RecordEmailAttempt :exec
-- A second attempt of the same pair keeps the first one. The recipient is
-- the address the digest went to.
INSERT INTO notification_email_attempts (notification_id, user_id, succeeded, error, recipient_email)
VALUES (:notification_id, :user_id, :succeeded, :error, :recipient_email)
ON CONFLICT (notification_id, user_id) DO NOTHING;

-- name: ListRecentEmailAttempts :many
-- The household's 50 latest attempts, every recipient together.
-- An attempt recorded without its recipient went to the member's address.
SELECT e.notification_id, e.attempted_at, e.succeeded, e.error, COALESCE(e.recipient_email, u.email) AS recipient_email,
       a.name AS account_name
FROM notification_email_attempts e
JOIN notifications n ON n.id = e.notification_id
JOIN users u ON u.id = e.user_id
JOIN accounts a ON a.id = n.account_id
WHERE n.household_id = :household_id
ORDER BY e.attempted_at DESC, n.due_date DESC, e.notification_id
LIMIT 50;
