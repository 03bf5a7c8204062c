-- Twin of the PostgreSQL script 00036_simplefin.
-- Bank synchronisation: one connection per book, the accounts it reports and
-- their links, synced transaction identities, runs, held rows and review
-- items; every table carries book_id. The credential is stored per book and
-- never exported; synced identities have their own table so they never
-- collide with the file identifiers kept in transactions.external_id.

-- zorv:up
CREATE TABLE simplefin_connections (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL UNIQUE REFERENCES books(id) ON DELETE CASCADE,
    access_url TEXT NOT NULL,
    access_url_encrypted INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'ok' CHECK (status IN ('ok', 'unauthorized', 'error')),
    status_message TEXT,
    created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_synced_at TEXT
);

CREATE TABLE simplefin_accounts (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    connection_id TEXT NOT NULL REFERENCES simplefin_connections(id) ON DELETE CASCADE,
    sfin_id TEXT NOT NULL,
    org_domain TEXT NOT NULL DEFAULT '',
    org_name TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL,
    currency TEXT NOT NULL DEFAULT 'USD',
    balance_cents INTEGER,
    available_balance_cents INTEGER,
    balance_at TEXT,
    link_status TEXT NOT NULL DEFAULT 'unlinked' CHECK (link_status IN ('unlinked', 'linked', 'ignored')),
    account_id TEXT REFERENCES accounts(id) ON DELETE SET NULL,
    created_from_sync INTEGER NOT NULL DEFAULT 0,
    opening_balance_set INTEGER NOT NULL DEFAULT 0,
    synced_through TEXT,
    reported INTEGER NOT NULL DEFAULT 1,
    last_message TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (connection_id, sfin_id)
);
CREATE UNIQUE INDEX idx_simplefin_accounts_book_account ON simplefin_accounts (book_id, account_id) WHERE account_id IS NOT NULL;
CREATE INDEX idx_simplefin_accounts_book ON simplefin_accounts (book_id);

CREATE TABLE simplefin_transaction_ids (
    transaction_id TEXT NOT NULL PRIMARY KEY REFERENCES transactions(id) ON DELETE CASCADE,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    simplefin_account_id TEXT NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    sfin_id TEXT NOT NULL,
    pending INTEGER NOT NULL DEFAULT 0,
    last_reported_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (simplefin_account_id, sfin_id)
);

CREATE TABLE simplefin_sync_runs (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    connection_id TEXT NOT NULL REFERENCES simplefin_connections(id) ON DELETE CASCADE,
    requested_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    finished_at TEXT,
    outcome TEXT NOT NULL DEFAULT 'running' CHECK (outcome IN ('running', 'ok', 'partial', 'failed')),
    error TEXT
);
CREATE INDEX idx_simplefin_sync_runs_book_started ON simplefin_sync_runs (book_id, started_at DESC);

CREATE TABLE simplefin_sync_run_accounts (
    run_id TEXT NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    simplefin_account_id TEXT NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    recorded_count INTEGER NOT NULL DEFAULT 0,
    held_count INTEGER NOT NULL DEFAULT 0,
    refused_count INTEGER NOT NULL DEFAULT 0,
    message TEXT,
    PRIMARY KEY (run_id, simplefin_account_id)
);

CREATE TABLE simplefin_held_transactions (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    simplefin_account_id TEXT NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    sfin_id TEXT NOT NULL,
    date TEXT NOT NULL,
    posted_date TEXT,
    amount_cents INTEGER NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    payee TEXT NOT NULL DEFAULT '',
    memo TEXT,
    pending INTEGER NOT NULL DEFAULT 0,
    UNIQUE (simplefin_account_id, sfin_id)
);

CREATE TABLE simplefin_review_items (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    run_id TEXT NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff')),
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    other_transaction_id TEXT REFERENCES transactions(id) ON DELETE CASCADE,
    reported TEXT,
    decision TEXT NOT NULL DEFAULT 'undecided' CHECK (decision IN ('undecided', 'merged', 'kept', 'linked', 'dismissed', 'accepted')),
    decided_at TEXT,
    decided_by TEXT REFERENCES users(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE UNIQUE INDEX idx_simplefin_review_items_pair ON simplefin_review_items
    (book_id, kind, transaction_id, COALESCE(other_transaction_id, ''));
CREATE INDEX idx_simplefin_review_items_book_undecided ON simplefin_review_items (book_id, decision);

-- zorv:down
DROP TABLE IF EXISTS simplefin_review_items;
DROP TABLE IF EXISTS simplefin_held_transactions;
DROP TABLE IF EXISTS simplefin_sync_run_accounts;
DROP TABLE IF EXISTS simplefin_sync_runs;
DROP TABLE IF EXISTS simplefin_transaction_ids;
DROP TABLE IF EXISTS simplefin_accounts;
DROP TABLE IF EXISTS simplefin_connections;
