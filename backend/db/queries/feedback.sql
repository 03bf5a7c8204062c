-- name: EnsureInstallSettings :exec
INSERT INTO install_settings (id, install_id) VALUES (1, :install_id)
ON CONFLICT (id) DO NOTHING;

-- name: GetInstallSettings :one
SELECT id, install_id, server_crash_reports, server_crash_answered_by, server_crash_answered_at,
       reports_enabled, phone_access
FROM install_settings WHERE id = 1;

-- name: SetReportsEnabled :exec
UPDATE install_settings SET reports_enabled = :reports_enabled WHERE id = 1;

-- name: SetServerCrashAnswer :exec
UPDATE install_settings
SET server_crash_reports = :server_crash_reports,
    server_crash_answered_by = :server_crash_answered_by,
    server_crash_answered_at = :server_crash_answered_at
WHERE id = 1;

-- name: GetUserFeedbackPreferences :one
SELECT user_id, crash_reports, answered_at FROM user_feedback_preferences WHERE user_id = :user_id;

-- name: UpsertUserCrashAnswer :exec
INSERT INTO user_feedback_preferences (user_id, crash_reports, answered_at)
VALUES (:user_id, :crash_reports, :answered_at)
ON CONFLICT (user_id) DO UPDATE SET crash_reports = excluded.crash_reports, answered_at = excluded.answered_at;

-- name: InsertSentCrash :exec
INSERT INTO sent_crash_reports (id, user_id, event_id, sent_at, body)
VALUES (:id, :user_id, :event_id, :sent_at, :body);
