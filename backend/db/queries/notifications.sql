-- Statement and payment reminders. A reminder belongs to the household of its
-- account's book and is seen by every member of it; dismissals are per
-- member. The unique index on (account_id, kind, due_date) makes production
-- exactly once: inserts ignore that conflict.

-- name: InsertNotification :execrows
INSERT INTO notifications (id, household_id, book_id, account_id, kind, due_date)
VALUES (:id, :household_id, :book_id, :account_id, :kind, :due_date)
ON CONFLICT (account_id, kind, due_date) DO NOTHING;

-- name: GetNotification :one
SELECT * FROM notifications WHERE id = :id AND household_id = :household_id;

-- name: DismissNotification :exec
-- The household is not checked here: the caller has found the reminder in
-- the member's household first.
INSERT INTO notification_dismissals (notification_id, user_id)
VALUES (:notification_id, :user_id)
ON CONFLICT (notification_id, user_id) DO NOTHING;

-- name: DismissAllNotifications :execrows
-- Every reminder of the household the member has not dismissed yet, answered
-- statement reminders included; the result counts the new dismissals.
INSERT INTO notification_dismissals (notification_id, user_id)
SELECT n.id, :user_id FROM notifications n
WHERE n.household_id = :household_id
  AND NOT EXISTS (SELECT 1 FROM notification_dismissals d WHERE d.notification_id = n.id AND d.user_id = :user_id)
ON CONFLICT (notification_id, user_id) DO NOTHING;

-- name: ListAccountsWithReminderDays :many
SELECT a.id, a.name, a.statement_day, a.payment_day, a.book_id, b.household_id
FROM accounts a
JOIN books b ON b.id = a.book_id
WHERE NOT a.is_archived AND (a.statement_day IS NOT NULL OR a.payment_day IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = b.id);

-- name: ListHouseholdAccountsWithReminderDays :many
SELECT a.id, a.name, a.statement_day, a.payment_day, a.book_id, b.household_id
FROM accounts a
JOIN books b ON b.id = a.book_id
WHERE b.household_id = :household_id
  AND NOT a.is_archived AND (a.statement_day IS NOT NULL OR a.payment_day IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM book_restores r WHERE r.book_id = b.id);
