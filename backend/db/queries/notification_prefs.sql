-- Members' reminder options. A member without a row has both options off.

-- name: GetUserNotificationPreferences :one
SELECT * FROM user_notification_preferences WHERE user_id = :user_id;

-- name: ListHouseholdMembersWantingEmail :many
-- Active members of the household who switched reminder e-mails on.
SELECT u.id, u.email
FROM users u
JOIN user_notification_preferences p ON p.user_id = u.id
WHERE u.household_id = :household_id AND u.status = 'active' AND p.email_enabled;
