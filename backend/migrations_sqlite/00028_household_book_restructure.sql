-- Twin of the PostgreSQL script 00028_household_book_restructure.
-- The old "households" table has always held one set of financial records:
-- it becomes "books". A new "households" table is the group of people who
-- share finances, and a book belongs to exactly one household. Access to a
-- book becomes the single test books.household_id = the caller's household.
--
-- Foreign keys are off on the migration connection, so nothing cascades
-- here: removed rows are removed explicitly, children first, and the
-- rebuilt tables keep every child row.

-- zorv:up
-- Renaming a table must rewrite the references of its child tables,
-- whatever the session's default.
PRAGMA legacy_alter_table = OFF;

ALTER TABLE households RENAME TO books;

CREATE TABLE households (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

ALTER TABLE boxes RENAME COLUMN household_id TO book_id;
ALTER TABLE envelopes RENAME COLUMN household_id TO book_id;
ALTER TABLE accounts RENAME COLUMN household_id TO book_id;
ALTER TABLE reconciliations RENAME COLUMN household_id TO book_id;
ALTER TABLE transactions RENAME COLUMN household_id TO book_id;
ALTER TABLE envelope_allocations RENAME COLUMN household_id TO book_id;
ALTER TABLE envelope_transfers RENAME COLUMN household_id TO book_id;
ALTER TABLE import_batches RENAME COLUMN household_id TO book_id;
ALTER TABLE csv_import_profiles RENAME COLUMN household_id TO book_id;
ALTER TABLE pdf_import_profiles RENAME COLUMN household_id TO book_id;
ALTER TABLE account_import_signatures RENAME COLUMN household_id TO book_id;
ALTER TABLE budget_line_items RENAME COLUMN household_id TO book_id;
ALTER TABLE envelope_assignment_rules RENAME COLUMN household_id TO book_id;
ALTER TABLE envelope_assignment_rule_dismissals RENAME COLUMN household_id TO book_id;

-- Indexes cannot be renamed: the household-named ones are made again.
DROP INDEX idx_boxes_household_id;
DROP INDEX idx_boxes_household_lower_name;
DROP INDEX idx_boxes_household_system_kind;
DROP INDEX idx_envelopes_household_id;
DROP INDEX idx_envelopes_household_lower_name;
DROP INDEX idx_envelopes_household_system_kind;
DROP INDEX idx_accounts_household_id;
DROP INDEX idx_reconciliations_household_id;
DROP INDEX idx_transactions_household_id;
DROP INDEX idx_envelope_allocations_household_id;
DROP INDEX idx_envelope_transfers_household_id;
DROP INDEX idx_import_batches_household_id;
DROP INDEX idx_csv_import_profiles_household_id;
DROP INDEX idx_pdf_import_profiles_household_id;
DROP INDEX idx_budget_line_items_household_id;
DROP INDEX idx_envelope_assignment_rules_household;

CREATE INDEX idx_boxes_book_id ON boxes (book_id);
CREATE UNIQUE INDEX idx_boxes_book_lower_name ON boxes (book_id, lower(name));
CREATE UNIQUE INDEX idx_boxes_book_system_kind ON boxes (book_id, system_kind) WHERE system_kind IS NOT NULL;
CREATE INDEX idx_envelopes_book_id ON envelopes (book_id);
CREATE UNIQUE INDEX idx_envelopes_book_lower_name ON envelopes (book_id, lower(name));
CREATE UNIQUE INDEX idx_envelopes_book_system_kind ON envelopes (book_id, system_kind) WHERE system_kind IS NOT NULL;
CREATE INDEX idx_accounts_book_id ON accounts (book_id);
CREATE INDEX idx_reconciliations_book_id ON reconciliations (book_id);
CREATE INDEX idx_transactions_book_id ON transactions (book_id);
CREATE INDEX idx_envelope_allocations_book_id ON envelope_allocations (book_id);
CREATE INDEX idx_envelope_transfers_book_id ON envelope_transfers (book_id);
CREATE INDEX idx_import_batches_book_id ON import_batches (book_id);
CREATE INDEX idx_csv_import_profiles_book_id ON csv_import_profiles (book_id);
CREATE INDEX idx_pdf_import_profiles_book_id ON pdf_import_profiles (book_id);
CREATE INDEX idx_budget_line_items_book_id ON budget_line_items (book_id);
CREATE INDEX idx_envelope_assignment_rules_book ON envelope_assignment_rules (book_id);

-- Every user gets the id of a household of its own: a random version-4 UUID
-- made here, since a script has no server code to call.
ALTER TABLE users ADD COLUMN restructure_household_id TEXT;
UPDATE users SET restructure_household_id =
    lower(hex(randomblob(4))) || '-' ||
    lower(hex(randomblob(2))) || '-4' ||
    substr(lower(hex(randomblob(2))), 2) || '-' ||
    substr('89ab', 1 + (random() & 3), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
    lower(hex(randomblob(6)));

-- One household per user, named after the part of the address before the
-- first "@" (the whole address when it has none).
INSERT INTO households (id, name, created_at)
SELECT restructure_household_id,
       CASE WHEN instr(email, '@') > 0 THEN substr(email, 1, instr(email, '@') - 1) ELSE email END || '''s household',
       created_at
FROM users
ORDER BY created_at, id;

-- Books that no membership names were emptied by an earlier book deletion
-- that could not remove the row itself; whatever is left of them goes.
CREATE TEMP TABLE restructure_orphan_books AS
SELECT id FROM books
WHERE NOT EXISTS (
    SELECT 1 FROM book_memberships m JOIN users u ON u.id = m.user_id
    WHERE m.household_id = books.id);

DELETE FROM transaction_envelope_allocations
WHERE transaction_id IN (SELECT id FROM transactions WHERE book_id IN (SELECT id FROM restructure_orphan_books));
DELETE FROM import_staged_transactions
WHERE import_batch_id IN (SELECT id FROM import_batches WHERE book_id IN (SELECT id FROM restructure_orphan_books));
DELETE FROM envelope_assignment_rule_dismissals WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM envelope_assignment_rules WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM budget_line_items WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM account_import_signatures WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM csv_import_profiles WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM pdf_import_profiles WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM import_batches WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM envelope_transfers WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM envelope_allocations WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM transactions WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM reconciliations WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM accounts WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM envelopes WHERE book_id IN (SELECT id FROM restructure_orphan_books);
DELETE FROM boxes WHERE book_id IN (SELECT id FROM restructure_orphan_books);
UPDATE sessions SET active_household_id = NULL
WHERE active_household_id IN (SELECT id FROM restructure_orphan_books);

-- Books: each belongs to the household of its earliest member.
CREATE TABLE books_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO books_new (id, household_id, name, created_at)
SELECT b.id,
       (SELECT u.restructure_household_id
        FROM book_memberships m JOIN users u ON u.id = m.user_id
        WHERE m.household_id = b.id
        ORDER BY m.created_at, m.user_id
        LIMIT 1),
       b.name,
       b.created_at
FROM books b
WHERE b.id NOT IN (SELECT id FROM restructure_orphan_books);
DROP TABLE books;
ALTER TABLE books_new RENAME TO books;
CREATE INDEX idx_books_household_id ON books (household_id);

-- Users: the new household, and roles and statuses; the earliest user
-- becomes the administrator.
CREATE TABLE users_new (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    role TEXT NOT NULL DEFAULT 'user' CHECK (role IN ('admin', 'user')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('pending', 'active')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO users_new (id, household_id, email, password_hash, role, status, created_at, updated_at)
SELECT id,
       restructure_household_id,
       email,
       password_hash,
       CASE WHEN id = (SELECT id FROM users ORDER BY created_at, id LIMIT 1) THEN 'admin' ELSE 'user' END,
       'active',
       created_at,
       updated_at
FROM users;
DROP TABLE users;
ALTER TABLE users_new RENAME TO users;
CREATE INDEX idx_users_household_id ON users (household_id);

ALTER TABLE sessions RENAME COLUMN active_household_id TO active_book_id;
DROP TABLE book_memberships;
DROP TABLE restructure_orphan_books;

-- zorv:down
-- Splitting books back into one household each cannot restore the removed
-- memberships or orphaned books; nothing is reversed.
SELECT 1;
