-- Baseline schema (the flattened early history). At this point a "household"
-- is one set of financial records (what later becomes a book), and every
-- book-scoped table carries household_id.
--
-- Conventions for the whole series: identifiers are TEXT with no default (the
-- server supplies every id); points in time are UTC text with milliseconds,
-- defaulting to strftime('%Y-%m-%d %H:%M:%f', 'now'); dates are
-- "YYYY-MM-DD" text; JSON documents are TEXT; images are BLOBs.

-- zorv:up
CREATE TABLE households (
    id TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE TABLE users (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_users_household_id ON users (household_id);

CREATE TABLE oidc_identities (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    subject TEXT NOT NULL,
    email TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (provider, subject)
);
CREATE INDEX idx_oidc_identities_user_id ON oidc_identities (user_id);

CREATE TABLE sessions (
    id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    expires_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    user_agent TEXT,
    ip TEXT
);
CREATE INDEX idx_sessions_user_id ON sessions (user_id);

CREATE TABLE boxes (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    system_kind TEXT CHECK (system_kind IN ('default')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_boxes_household_id ON boxes (household_id);
CREATE UNIQUE INDEX idx_boxes_household_lower_name ON boxes (household_id, lower(name));
CREATE UNIQUE INDEX idx_boxes_household_system_kind ON boxes (household_id, system_kind) WHERE system_kind IS NOT NULL;

CREATE TABLE envelopes (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    box_id TEXT REFERENCES boxes(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'standard' CHECK (type IN ('standard', 'goal')),
    target_amount_cents INTEGER,
    target_date TEXT,
    allow_negative BOOLEAN NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_archived BOOLEAN NOT NULL DEFAULT 0,
    system_kind TEXT CHECK (system_kind IN ('income', 'expense')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_envelopes_household_id ON envelopes (household_id);
CREATE INDEX idx_envelopes_box_id ON envelopes (box_id);
CREATE UNIQUE INDEX idx_envelopes_household_lower_name ON envelopes (household_id, lower(name));
CREATE UNIQUE INDEX idx_envelopes_household_system_kind ON envelopes (household_id, system_kind) WHERE system_kind IS NOT NULL;

CREATE TABLE accounts (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('checking', 'savings', 'credit_card', 'cash', 'investment', 'loan')),
    institution TEXT,
    is_archived BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_accounts_household_id ON accounts (household_id);

CREATE TABLE reconciliations (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    statement_date TEXT NOT NULL,
    statement_start_date TEXT,
    statement_ending_balance_cents INTEGER NOT NULL,
    starting_balance_cents INTEGER NOT NULL,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    completed_at TEXT,
    created_by TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_reconciliations_household_id ON reconciliations (household_id);
CREATE INDEX idx_reconciliations_account_id ON reconciliations (account_id);

CREATE TABLE transactions (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    date TEXT NOT NULL,
    posted_date TEXT,
    payee TEXT NOT NULL DEFAULT '',
    memo TEXT,
    amount_cents INTEGER NOT NULL,
    transfer_group_id TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'cleared', 'reconciled')),
    import_batch_id TEXT,
    external_id TEXT,
    reconciliation_id TEXT REFERENCES reconciliations(id) ON DELETE SET NULL,
    reconciled_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (account_id, external_id)
);
CREATE INDEX idx_transactions_household_id ON transactions (household_id);
CREATE INDEX idx_transactions_account_date ON transactions (account_id, date, created_at);

CREATE TABLE transaction_envelope_allocations (
    id TEXT NOT NULL PRIMARY KEY,
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    envelope_id TEXT,
    amount_cents INTEGER NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    CONSTRAINT fk_tea_envelope FOREIGN KEY (envelope_id) REFERENCES envelopes(id) ON DELETE SET NULL
);
CREATE INDEX idx_tea_transaction_id ON transaction_envelope_allocations (transaction_id);

-- Accounts and transactions refer to each other, so the opening-balance link
-- is added once both exist.
ALTER TABLE accounts ADD COLUMN initial_balance_transaction_id TEXT REFERENCES transactions(id) ON DELETE SET NULL;

CREATE TABLE envelope_allocations (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    amount_cents INTEGER NOT NULL,
    effective_date TEXT NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_envelope_allocations_household_id ON envelope_allocations (household_id);
CREATE INDEX idx_envelope_allocations_envelope_id ON envelope_allocations (envelope_id);

CREATE TABLE envelope_transfers (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    from_envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    to_envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    amount_cents INTEGER NOT NULL CHECK (amount_cents > 0),
    date TEXT NOT NULL,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    CHECK (from_envelope_id <> to_envelope_id)
);
CREATE INDEX idx_envelope_transfers_household_id ON envelope_transfers (household_id);
CREATE INDEX idx_envelope_transfers_from_envelope_id ON envelope_transfers (from_envelope_id);
CREATE INDEX idx_envelope_transfers_to_envelope_id ON envelope_transfers (to_envelope_id);

CREATE TABLE import_batches (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type TEXT NOT NULL CHECK (source_type IN ('csv', 'qfx', 'pdf')),
    filename TEXT NOT NULL,
    imported_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    imported_by TEXT NOT NULL REFERENCES users(id),
    status TEXT NOT NULL DEFAULT 'pending_review' CHECK (status IN ('pending_review', 'committed', 'cancelled')),
    raw_metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_import_batches_household_id ON import_batches (household_id);
CREATE INDEX idx_import_batches_account_id ON import_batches (account_id);

CREATE TABLE csv_import_profiles (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id TEXT REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    column_mapping TEXT NOT NULL,
    date_format TEXT NOT NULL DEFAULT '2006-01-02',
    amount_sign_convention TEXT NOT NULL DEFAULT 'standard' CHECK (amount_sign_convention IN ('standard', 'debit_credit')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_csv_import_profiles_household_id ON csv_import_profiles (household_id);

CREATE TABLE pdf_import_profiles (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    patterns TEXT NOT NULL,
    sign_convention TEXT NOT NULL DEFAULT 'signed' CHECK (sign_convention IN ('signed', 'sectioned')),
    skip_zero_amount_rows BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_pdf_import_profiles_household_id ON pdf_import_profiles (household_id);

CREATE TABLE import_staged_transactions (
    id TEXT NOT NULL PRIMARY KEY,
    import_batch_id TEXT NOT NULL REFERENCES import_batches(id) ON DELETE CASCADE,
    raw_date TEXT NOT NULL,
    raw_amount_cents INTEGER NOT NULL,
    raw_payee TEXT NOT NULL DEFAULT '',
    raw_memo TEXT,
    external_id TEXT NOT NULL,
    match_status TEXT NOT NULL CHECK (match_status IN ('new', 'duplicate', 'needs_review')),
    matched_transaction_id TEXT REFERENCES transactions(id) ON DELETE SET NULL,
    suggested_envelope_id TEXT REFERENCES envelopes(id) ON DELETE SET NULL,
    excluded BOOLEAN NOT NULL DEFAULT 0,
    committed_transaction_id TEXT REFERENCES transactions(id) ON DELETE SET NULL,
    transfer_match_transaction_id TEXT REFERENCES transactions(id) ON DELETE SET NULL,
    is_transfer BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_ist_import_batch_id ON import_staged_transactions (import_batch_id);

CREATE TABLE account_import_signatures (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type TEXT NOT NULL CHECK (source_type IN ('ofx', 'pdf', 'csv')),
    signature TEXT NOT NULL,
    label TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (household_id, source_type, signature)
);
CREATE INDEX idx_account_import_signatures_account_id ON account_import_signatures (account_id);

-- zorv:down
DROP TABLE IF EXISTS account_import_signatures;
DROP TABLE IF EXISTS import_staged_transactions;
DROP TABLE IF EXISTS pdf_import_profiles;
DROP TABLE IF EXISTS csv_import_profiles;
DROP TABLE IF EXISTS import_batches;
DROP TABLE IF EXISTS envelope_transfers;
DROP TABLE IF EXISTS envelope_allocations;
DROP TABLE IF EXISTS transaction_envelope_allocations;
DROP TABLE IF EXISTS transactions;
DROP TABLE IF EXISTS reconciliations;
DROP TABLE IF EXISTS accounts;
DROP TABLE IF EXISTS envelopes;
DROP TABLE IF EXISTS boxes;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS oidc_identities;
DROP TABLE IF EXISTS users;
DROP TABLE IF EXISTS households;
