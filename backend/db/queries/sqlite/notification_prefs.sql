-- name: UpsertUserNotificationPreferences :one
-- Both options are always written together.
INSERT INTO user_notification_preferences (user_id, show_on_signin, email_enabled, updated_at)
VALUES (:user_id, :show_on_signin, :email_enabled, strftime('%Y-%m-%d %H:%M:%f', 'now'))
ON CONFLICT (user_id) DO UPDATE
SET show_on_signin = excluded.show_on_signin, email_enabled = excluded.email_enabled,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
RETURNING *;
