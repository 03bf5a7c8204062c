-- name: ListNotificationsNeedingEmail :many
-- The reminders visible to the member (not dismissed, not answered by a
-- completed reconciliation) that were never mailed to them, earliest first.
SELECT n.id, n.kind, n.due_date, n.account_id, a.name AS account_name
FROM notifications n
JOIN accounts a ON a.id = n.account_id
WHERE n.household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM notification_email_attempts e WHERE e.notification_id = n.id AND e.user_id = :user_id)
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = :user_id)
  AND NOT (n.kind = 'statement_reminder' AND EXISTS (
    SELECT 1 FROM reconciliations r
    WHERE r.account_id = n.account_id AND r.completed_at IS NOT NULL
      AND r.statement_date >= date(n.due_date, '-5 days')))
ORDER BY n.due_date;
