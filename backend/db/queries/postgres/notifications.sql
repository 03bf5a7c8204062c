-- PostgreSQL's own texts of the reminder statements. A statement reminder
-- counts as answered once its account has a completed reconciliation whose
-- statement date is at most 5 days before the due date (banks shift a
-- statement by a few days); answered ones are left out of the member's list.

-- name: InsertNotifications :execrows
-- Many reminders in one statement, element i of every list making row i;
-- the result counts the rows written.
INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date)
SELECT r.id, r.household_id, r.book_id, r.account_id, r.kind, r.due_date::date
FROM unnest(:ids::uuid[], :household_ids::uuid[], :book_ids::uuid[], :account_ids::uuid[], :kinds::text[],
            :due_dates::text[]) AS r(id, household_id, book_id, account_id, kind, due_date)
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
    WHERE r.account_id = n.account_id AND r.completed_at IS NOT NULL AND r.statement_date >= n.due_date - 5))
ORDER BY n.due_date DESC, n.created_at DESC, n.id;

-- name: CountUnreadNotifications :one
SELECT count(*) FROM notifications n
WHERE n.household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = :user_id)
  AND NOT (n.kind = 'statement_reminder' AND EXISTS (
    SELECT 1 FROM reconciliations r
    WHERE r.account_id = n.account_id AND r.completed_at IS NOT NULL AND r.statement_date >= n.due_date - 5));
