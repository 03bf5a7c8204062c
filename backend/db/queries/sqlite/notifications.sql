-- SQLite's own texts of the reminder statements. A statement reminder counts
-- as answered once its account has a completed reconciliation whose
-- statement date is at most 5 days before the due date (banks shift a
-- statement by a few days); answered ones are left out of the member's list.
-- Dates are "YYYY-MM-DD" texts, so they compare as texts.

-- name: InsertNotificationRows :execrows
-- Many reminders in one statement: a JSON array of rows, each
-- [id, household_id, book_id, account_id, kind, due_date]; the result counts
-- the rows written.
INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date)
SELECT json_extract(j.value, '$[0]'), json_extract(j.value, '$[1]'), json_extract(j.value, '$[2]'),
       json_extract(j.value, '$[3]'), json_extract(j.value, '$[4]'), json_extract(j.value, '$[5]')
FROM json_each(:rows) AS j
WHERE true
ON CONFLICT (account_id, kind, due_date) DO NOTHING;

-- name: ListUnreadNotifications :many
SELECT n.id, n.kind, n.due_date, n.created_at, n.account_id, n.book_id,
       a.name AS account_name, a.institution AS account_institution, a.type AS account_type,
       a.favicon_fetched_at AS account_favicon_fetched_at
FROM notifications n
JOIN accounts a ON a.id = n.account_id
WHERE n.household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = :user_id)
  AND NOT (n.kind = 'statement_reminder' AND EXISTS (
    SELECT 1 FROM reconciliations r
    WHERE r.account_id = n.account_id AND r.completed_at IS NOT NULL
      AND r.statement_date >= date(n.due_date, '-5 days')))
ORDER BY n.due_date DESC, n.created_at DESC, n.id;

-- name: CountUnreadNotifications :one
SELECT count(*) FROM notifications n
WHERE n.household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = :user_id)
  AND NOT (n.kind = 'statement_reminder' AND EXISTS (
    SELECT 1 FROM reconciliations r
    WHERE r.account_id = n.account_id AND r.completed_at IS NOT NULL
      AND r.statement_date >= date(n.due_date, '-5 days')));
