-- name: UpsertUserNotificationPreferences :one
-- Both options are always written together.
INSERT INTO user_notification_preferences (user_id, show_on_signin, email_enabled, updated_at)
VALUES (:user_id, :show_on_signin, :email_enabled, now())
ON CONFLICT (user_id) DO UPDATE
SET show_on_signin = EXCLUDED.show_on_signin, email_enabled = EXCLUDED.email_enabled, updated_at = now()
RETURNING *;
