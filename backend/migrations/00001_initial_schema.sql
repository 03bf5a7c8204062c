-- Baseline schema. At this point a "household" is one set of financial
-- records (what later becomes a book), and every book-scoped table carries
-- household_id.

-- zorv:up
CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE households (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE users (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    email text NOT NULL UNIQUE,
    password_hash text,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_users_household_id ON users (household_id);

CREATE TABLE oidc_identities (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    provider text NOT NULL,
    subject text NOT NULL,
    email text,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (provider, subject)
);
CREATE INDEX idx_oidc_identities_user_id ON oidc_identities (user_id);

CREATE TABLE sessions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    user_agent text,
    ip text
);
CREATE INDEX idx_sessions_user_id ON sessions (user_id);

CREATE TABLE boxes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name text NOT NULL,
    sort_order integer NOT NULL DEFAULT 0,
    system_kind text CHECK (system_kind IN ('default')),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_boxes_household_id ON boxes (household_id);
CREATE UNIQUE INDEX idx_boxes_household_lower_name ON boxes (household_id, lower(name));
CREATE UNIQUE INDEX idx_boxes_household_system_kind ON boxes (household_id, system_kind) WHERE system_kind IS NOT NULL;

CREATE TABLE envelopes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    box_id uuid REFERENCES boxes(id) ON DELETE SET NULL,
    name text NOT NULL,
    type text NOT NULL DEFAULT 'standard' CHECK (type IN ('standard', 'goal')),
    target_amount_cents bigint,
    target_date date,
    allow_negative boolean NOT NULL DEFAULT true,
    sort_order integer NOT NULL DEFAULT 0,
    is_archived boolean NOT NULL DEFAULT false,
    system_kind text CHECK (system_kind IN ('income', 'expense')),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_envelopes_household_id ON envelopes (household_id);
CREATE INDEX idx_envelopes_box_id ON envelopes (box_id);
CREATE UNIQUE INDEX idx_envelopes_household_lower_name ON envelopes (household_id, lower(name));
CREATE UNIQUE INDEX idx_envelopes_household_system_kind ON envelopes (household_id, system_kind) WHERE system_kind IS NOT NULL;

CREATE TABLE accounts (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name text NOT NULL,
    type text NOT NULL CHECK (type IN ('checking', 'savings', 'credit_card', 'cash', 'investment', 'loan')),
    institution text,
    is_archived boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_accounts_household_id ON accounts (household_id);

CREATE TABLE reconciliations (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    statement_date date NOT NULL,
    statement_start_date date,
    statement_ending_balance_cents bigint NOT NULL,
    starting_balance_cents bigint NOT NULL,
    started_at timestamptz NOT NULL DEFAULT now(),
    completed_at timestamptz,
    created_by uuid NOT NULL REFERENCES users(id),
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_reconciliations_household_id ON reconciliations (household_id);
CREATE INDEX idx_reconciliations_account_id ON reconciliations (account_id);

CREATE TABLE transactions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    date date NOT NULL,
    posted_date date,
    payee text NOT NULL DEFAULT '',
    memo text,
    amount_cents bigint NOT NULL,
    transfer_group_id uuid,
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'cleared', 'reconciled')),
    import_batch_id uuid,
    external_id text,
    reconciliation_id uuid REFERENCES reconciliations(id) ON DELETE SET NULL,
    reconciled_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (account_id, external_id)
);
CREATE INDEX idx_transactions_household_id ON transactions (household_id);
CREATE INDEX idx_transactions_account_date ON transactions (account_id, date, created_at);

CREATE TABLE transaction_envelope_allocations (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    transaction_id uuid NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    envelope_id uuid,
    amount_cents bigint NOT NULL,
    note text,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT fk_tea_envelope FOREIGN KEY (envelope_id) REFERENCES envelopes(id) ON DELETE SET NULL
);
CREATE INDEX idx_tea_transaction_id ON transaction_envelope_allocations (transaction_id);

-- Accounts and transactions refer to each other, so the opening-balance link
-- is added once both exist.
ALTER TABLE accounts
    ADD COLUMN initial_balance_transaction_id uuid REFERENCES transactions(id) ON DELETE SET NULL;

CREATE TABLE envelope_allocations (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    amount_cents bigint NOT NULL,
    effective_date date NOT NULL,
    note text,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_envelope_allocations_household_id ON envelope_allocations (household_id);
CREATE INDEX idx_envelope_allocations_envelope_id ON envelope_allocations (envelope_id);

CREATE TABLE envelope_transfers (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    from_envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    to_envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    amount_cents bigint NOT NULL CHECK (amount_cents > 0),
    date date NOT NULL,
    note text,
    created_at timestamptz NOT NULL DEFAULT now(),
    CHECK (from_envelope_id <> to_envelope_id)
);
CREATE INDEX idx_envelope_transfers_household_id ON envelope_transfers (household_id);
CREATE INDEX idx_envelope_transfers_from_envelope_id ON envelope_transfers (from_envelope_id);
CREATE INDEX idx_envelope_transfers_to_envelope_id ON envelope_transfers (to_envelope_id);

CREATE TABLE import_batches (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type text NOT NULL CHECK (source_type IN ('csv', 'qfx', 'pdf')),
    filename text NOT NULL,
    imported_at timestamptz NOT NULL DEFAULT now(),
    imported_by uuid NOT NULL REFERENCES users(id),
    status text NOT NULL DEFAULT 'pending_review' CHECK (status IN ('pending_review', 'committed', 'cancelled')),
    raw_metadata jsonb,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_import_batches_household_id ON import_batches (household_id);
CREATE INDEX idx_import_batches_account_id ON import_batches (account_id);

CREATE TABLE csv_import_profiles (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id uuid REFERENCES accounts(id) ON DELETE CASCADE,
    name text NOT NULL,
    column_mapping jsonb NOT NULL,
    date_format text NOT NULL DEFAULT '2006-01-02',
    amount_sign_convention text NOT NULL DEFAULT 'standard' CHECK (amount_sign_convention IN ('standard', 'debit_credit')),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_csv_import_profiles_household_id ON csv_import_profiles (household_id);

CREATE TABLE pdf_import_profiles (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    name text NOT NULL,
    patterns jsonb NOT NULL,
    sign_convention text NOT NULL DEFAULT 'signed' CHECK (sign_convention IN ('signed', 'sectioned')),
    skip_zero_amount_rows boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_pdf_import_profiles_household_id ON pdf_import_profiles (household_id);

CREATE TABLE import_staged_transactions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    import_batch_id uuid NOT NULL REFERENCES import_batches(id) ON DELETE CASCADE,
    raw_date date NOT NULL,
    raw_amount_cents bigint NOT NULL,
    raw_payee text NOT NULL DEFAULT '',
    raw_memo text,
    external_id text NOT NULL,
    match_status text NOT NULL CHECK (match_status IN ('new', 'duplicate', 'needs_review')),
    matched_transaction_id uuid REFERENCES transactions(id) ON DELETE SET NULL,
    suggested_envelope_id uuid REFERENCES envelopes(id) ON DELETE SET NULL,
    excluded boolean NOT NULL DEFAULT false,
    committed_transaction_id uuid REFERENCES transactions(id) ON DELETE SET NULL,
    transfer_match_transaction_id uuid REFERENCES transactions(id) ON DELETE SET NULL,
    is_transfer boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_ist_import_batch_id ON import_staged_transactions (import_batch_id);

CREATE TABLE account_import_signatures (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    source_type text NOT NULL CHECK (source_type IN ('ofx', 'pdf', 'csv')),
    signature text NOT NULL,
    label text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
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
ALTER TABLE accounts DROP COLUMN IF EXISTS initial_balance_transaction_id;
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
