-- name: ListSentCrashesForUser :many
SELECT id, user_id, event_id, sent_at, body FROM sent_crash_reports
WHERE user_id = :user_id
ORDER BY sent_at DESC
LIMIT 50;

-- name: ListServerSentCrashes :many
SELECT id, user_id, event_id, sent_at, body FROM sent_crash_reports
WHERE user_id IS NULL
ORDER BY sent_at DESC
LIMIT 50;

-- name: TrimSentCrashesForUser :exec
DELETE FROM sent_crash_reports WHERE id IN (
  SELECT id FROM sent_crash_reports WHERE user_id = :user_id ORDER BY sent_at DESC OFFSET 50);

-- name: TrimServerSentCrashes :exec
DELETE FROM sent_crash_reports WHERE id IN (
  SELECT id FROM sent_crash_reports WHERE user_id IS NULL ORDER BY sent_at DESC OFFSET 50);
