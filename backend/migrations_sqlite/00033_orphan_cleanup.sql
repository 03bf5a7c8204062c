-- SQLite only; it has no twin in the PostgreSQL series.
-- Earlier releases switched foreign keys on for only one pooled connection,
-- so on the others cascades silently did nothing and deletions could leave
-- dependants behind. Every orphaned row is deleted once, parents first so
-- that each pass exposes the next level, and dangling optional references
-- are cleared. A consistent database is left untouched, and running it
-- again changes nothing.

-- zorv:up
-- Households, books and users.
DELETE FROM books WHERE NOT EXISTS (SELECT 1 FROM households h WHERE h.id = books.household_id);
DELETE FROM users WHERE NOT EXISTS (SELECT 1 FROM households h WHERE h.id = users.household_id);
DELETE FROM sessions WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = sessions.user_id);
UPDATE sessions SET active_book_id = NULL
WHERE active_book_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM books b WHERE b.id = sessions.active_book_id);
DELETE FROM oidc_identities WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = oidc_identities.user_id);
DELETE FROM invitations
WHERE NOT EXISTS (SELECT 1 FROM households h WHERE h.id = invitations.household_id)
   OR NOT EXISTS (SELECT 1 FROM users u WHERE u.id = invitations.created_by)
   OR NOT EXISTS (SELECT 1 FROM users u WHERE u.id = invitations.user_id);
DELETE FROM user_notification_preferences
WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = user_notification_preferences.user_id);

-- Book level.
DELETE FROM boxes WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = boxes.book_id);
DELETE FROM envelopes WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = envelopes.book_id);
DELETE FROM accounts WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = accounts.book_id);
DELETE FROM pdf_import_profiles WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = pdf_import_profiles.book_id);
DELETE FROM csv_import_profiles
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = csv_import_profiles.book_id)
   OR (account_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = csv_import_profiles.account_id));
UPDATE envelopes SET box_id = NULL
WHERE box_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM boxes x WHERE x.id = envelopes.box_id);

-- Account level.
DELETE FROM reconciliations
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = reconciliations.book_id)
   OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = reconciliations.account_id);
DELETE FROM transactions
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = transactions.book_id)
   OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = transactions.account_id);
DELETE FROM import_batches
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = import_batches.book_id)
   OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = import_batches.account_id);
DELETE FROM account_import_signatures
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = account_import_signatures.book_id)
   OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = account_import_signatures.account_id);
UPDATE transactions SET reconciliation_id = NULL
WHERE reconciliation_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM reconciliations r WHERE r.id = transactions.reconciliation_id);
DELETE FROM notifications
WHERE NOT EXISTS (SELECT 1 FROM households h WHERE h.id = notifications.household_id)
   OR NOT EXISTS (SELECT 1 FROM books b WHERE b.id = notifications.book_id)
   OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.id = notifications.account_id);
DELETE FROM notification_dismissals
WHERE NOT EXISTS (SELECT 1 FROM notifications n WHERE n.id = notification_dismissals.notification_id)
   OR NOT EXISTS (SELECT 1 FROM users u WHERE u.id = notification_dismissals.user_id);
DELETE FROM notification_email_attempts
WHERE NOT EXISTS (SELECT 1 FROM notifications n WHERE n.id = notification_email_attempts.notification_id)
   OR NOT EXISTS (SELECT 1 FROM users u WHERE u.id = notification_email_attempts.user_id);
UPDATE accounts SET initial_balance_transaction_id = NULL
WHERE initial_balance_transaction_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = accounts.initial_balance_transaction_id);

-- Transaction and envelope level.
DELETE FROM transaction_envelope_allocations
WHERE NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = transaction_envelope_allocations.transaction_id);
UPDATE transaction_envelope_allocations SET envelope_id = NULL
WHERE envelope_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = transaction_envelope_allocations.envelope_id);
DELETE FROM envelope_allocations
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = envelope_allocations.book_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = envelope_allocations.envelope_id);
DELETE FROM envelope_transfers
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = envelope_transfers.book_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = envelope_transfers.from_envelope_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = envelope_transfers.to_envelope_id);
DELETE FROM envelope_assignment_rules
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = envelope_assignment_rules.book_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = envelope_assignment_rules.envelope_id);
DELETE FROM envelope_assignment_rule_dismissals
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = envelope_assignment_rule_dismissals.book_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = envelope_assignment_rule_dismissals.envelope_id);
DELETE FROM budget_line_items
WHERE NOT EXISTS (SELECT 1 FROM books b WHERE b.id = budget_line_items.book_id)
   OR NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = budget_line_items.envelope_id);
DELETE FROM import_staged_transactions
WHERE NOT EXISTS (SELECT 1 FROM import_batches ib WHERE ib.id = import_staged_transactions.import_batch_id);
UPDATE import_staged_transactions SET suggested_envelope_id = NULL
WHERE suggested_envelope_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = import_staged_transactions.suggested_envelope_id);
UPDATE import_staged_transactions SET matched_transaction_id = NULL
WHERE matched_transaction_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = import_staged_transactions.matched_transaction_id);
UPDATE import_staged_transactions SET committed_transaction_id = NULL
WHERE committed_transaction_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = import_staged_transactions.committed_transaction_id);
UPDATE import_staged_transactions SET transfer_match_transaction_id = NULL
WHERE transfer_match_transaction_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.id = import_staged_transactions.transfer_match_transaction_id);

-- Who last changed a record.
UPDATE accounts SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = accounts.last_modified_by);
UPDATE boxes SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = boxes.last_modified_by);
UPDATE envelopes SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = envelopes.last_modified_by);
UPDATE transactions SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = transactions.last_modified_by);
UPDATE reconciliations SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = reconciliations.last_modified_by);
UPDATE budget_line_items SET last_modified_by = NULL
WHERE last_modified_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = budget_line_items.last_modified_by);

-- zorv:down
SELECT 1;
