-- Twin of the PostgreSQL script 00030_optimistic_concurrency.
-- Books are shared, so a later write must not silently win. A counter is the
-- concurrency token rather than updated_at: millisecond times cannot tell two
-- writes in one millisecond apart, the import-profile updates never stamp
-- updated_at, and reconciliations had no such column. last_modified_by names
-- whom to report when a write is refused.
--
-- SQLite cannot add a column whose default is an expression, so
-- reconciliations is made again with its new updated_at.

-- zorv:up
ALTER TABLE transactions ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE transactions ADD COLUMN last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE accounts ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE accounts ADD COLUMN last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE envelopes ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE envelopes ADD COLUMN last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE boxes ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE boxes ADD COLUMN last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE budget_line_items ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE budget_line_items ADD COLUMN last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE csv_import_profiles ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE pdf_import_profiles ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE envelope_assignment_rules ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

CREATE TABLE reconciliations_new (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    statement_date TEXT NOT NULL,
    statement_start_date TEXT,
    statement_ending_balance_cents INTEGER NOT NULL,
    starting_balance_cents INTEGER NOT NULL,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    completed_at TEXT,
    created_by TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    version INTEGER NOT NULL DEFAULT 1,
    last_modified_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO reconciliations_new (
    id, book_id, account_id, statement_date, statement_start_date, statement_ending_balance_cents,
    starting_balance_cents, started_at, completed_at, created_by, created_at)
SELECT id, book_id, account_id, statement_date, statement_start_date, statement_ending_balance_cents,
       starting_balance_cents, started_at, completed_at, created_by, created_at
FROM reconciliations;
DROP TABLE reconciliations;
ALTER TABLE reconciliations_new RENAME TO reconciliations;
CREATE INDEX idx_reconciliations_book_id ON reconciliations (book_id);
CREATE INDEX idx_reconciliations_account_id ON reconciliations (account_id);

-- zorv:down
-- The version counters can go; the last_modified_by references and the
-- rebuilt reconciliations stay, since SQLite cannot drop a referencing
-- column.
ALTER TABLE envelope_assignment_rules DROP COLUMN version;
ALTER TABLE pdf_import_profiles DROP COLUMN version;
ALTER TABLE csv_import_profiles DROP COLUMN version;
