-- Twin of the PostgreSQL script 00081_simplefin_deleted_lines.
-- The bank lines a member deleted, each by its bank id with the line as it
-- last stood: a sync does not write one back, and asks about one the bank
-- reports changed since (one more kind of review question). SQLite changes
-- a check by rebuilding the table.

-- zorv:up
CREATE TABLE simplefin_deleted_lines (
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    sfin_account_id TEXT NOT NULL,
    sfin_id TEXT NOT NULL,
    date TEXT NOT NULL,
    posted_date TEXT,
    amount_cents INTEGER NOT NULL,
    description TEXT NOT NULL,
    pending INTEGER NOT NULL,
    deleted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (book_id, sfin_account_id, sfin_id)
);

CREATE TABLE simplefin_review_items_new (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff', 'hold_gone', 'deleted_changed')),
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    other_transaction_id TEXT REFERENCES transactions(id) ON DELETE CASCADE,
    reported TEXT,
    decision TEXT NOT NULL DEFAULT 'undecided' CHECK (decision IN ('undecided', 'merged', 'kept', 'linked', 'dismissed', 'accepted')),
    decided_at TEXT,
    decided_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO simplefin_review_items_new (id, book_id, run_id, kind, transaction_id, other_transaction_id, reported, decision, decided_at, decided_by, created_at)
SELECT id, book_id, run_id, kind, transaction_id, other_transaction_id, reported, decision, decided_at, decided_by, created_at FROM simplefin_review_items;
DROP TABLE simplefin_review_items;
ALTER TABLE simplefin_review_items_new RENAME TO simplefin_review_items;
CREATE UNIQUE INDEX idx_simplefin_review_items_pair ON simplefin_review_items
    (book_id, kind, transaction_id, COALESCE(other_transaction_id, ''));
CREATE INDEX idx_simplefin_review_items_book_undecided ON simplefin_review_items (book_id, decision);
CREATE INDEX idx_simplefin_review_items_transaction_id ON simplefin_review_items (transaction_id);
CREATE INDEX idx_simplefin_review_items_other_transaction_id ON simplefin_review_items (other_transaction_id)
    WHERE other_transaction_id IS NOT NULL;

-- zorv:down
DROP TABLE simplefin_deleted_lines;
CREATE TABLE simplefin_review_items_new (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff', 'hold_gone')),
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    other_transaction_id TEXT REFERENCES transactions(id) ON DELETE CASCADE,
    reported TEXT,
    decision TEXT NOT NULL DEFAULT 'undecided' CHECK (decision IN ('undecided', 'merged', 'kept', 'linked', 'dismissed', 'accepted')),
    decided_at TEXT,
    decided_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
INSERT INTO simplefin_review_items_new (id, book_id, run_id, kind, transaction_id, other_transaction_id, reported, decision, decided_at, decided_by, created_at)
SELECT id, book_id, run_id, kind, transaction_id, other_transaction_id, reported, decision, decided_at, decided_by, created_at FROM simplefin_review_items
WHERE kind <> 'deleted_changed';
DROP TABLE simplefin_review_items;
ALTER TABLE simplefin_review_items_new RENAME TO simplefin_review_items;
CREATE UNIQUE INDEX idx_simplefin_review_items_pair ON simplefin_review_items
    (book_id, kind, transaction_id, COALESCE(other_transaction_id, ''));
CREATE INDEX idx_simplefin_review_items_book_undecided ON simplefin_review_items (book_id, decision);
CREATE INDEX idx_simplefin_review_items_transaction_id ON simplefin_review_items (transaction_id);
CREATE INDEX idx_simplefin_review_items_other_transaction_id ON simplefin_review_items (other_transaction_id)
    WHERE other_transaction_id IS NOT NULL;

