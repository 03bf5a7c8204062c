-- Bank synchronisation: one connection per book, the accounts it reports and
-- their links, synced transaction identities, runs, held rows and review
-- items. The credential is stored with the book and never exported; synced
-- identities have their own table so they never collide with the file
-- identifiers kept in transactions.external_id.

-- zorv:up
CREATE TABLE simplefin_connections (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL UNIQUE REFERENCES books(id) ON DELETE CASCADE,
    access_url text NOT NULL,
    access_url_encrypted boolean NOT NULL DEFAULT false,
    status text NOT NULL DEFAULT 'ok' CHECK (status IN ('ok', 'unauthorized', 'error')),
    status_message text,
    created_by uuid REFERENCES users(id) ON DELETE SET NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_synced_at timestamptz
);

CREATE TABLE simplefin_accounts (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    connection_id uuid NOT NULL REFERENCES simplefin_connections(id) ON DELETE CASCADE,
    sfin_id text NOT NULL,
    org_domain text NOT NULL DEFAULT '',
    org_name text NOT NULL DEFAULT '',
    name text NOT NULL,
    currency text NOT NULL DEFAULT 'USD',
    balance_cents bigint,
    available_balance_cents bigint,
    balance_at timestamptz,
    link_status text NOT NULL DEFAULT 'unlinked' CHECK (link_status IN ('unlinked', 'linked', 'ignored')),
    account_id uuid REFERENCES accounts(id) ON DELETE SET NULL,
    created_from_sync boolean NOT NULL DEFAULT false,
    opening_balance_set boolean NOT NULL DEFAULT false,
    synced_through timestamptz,
    reported boolean NOT NULL DEFAULT true,
    last_message text,
    first_seen_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (connection_id, sfin_id)
);
CREATE UNIQUE INDEX idx_simplefin_accounts_book_account ON simplefin_accounts (book_id, account_id) WHERE account_id IS NOT NULL;
CREATE INDEX idx_simplefin_accounts_book ON simplefin_accounts (book_id);

CREATE TABLE simplefin_transaction_ids (
    transaction_id uuid PRIMARY KEY REFERENCES transactions(id) ON DELETE CASCADE,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    simplefin_account_id uuid NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    sfin_id text NOT NULL,
    pending boolean NOT NULL DEFAULT false,
    last_reported_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (simplefin_account_id, sfin_id)
);

CREATE TABLE simplefin_sync_runs (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    connection_id uuid NOT NULL REFERENCES simplefin_connections(id) ON DELETE CASCADE,
    requested_by uuid REFERENCES users(id) ON DELETE SET NULL,
    started_at timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz,
    outcome text NOT NULL DEFAULT 'running' CHECK (outcome IN ('running', 'ok', 'partial', 'failed')),
    error text
);
CREATE INDEX idx_simplefin_sync_runs_book_started ON simplefin_sync_runs (book_id, started_at DESC);

CREATE TABLE simplefin_sync_run_accounts (
    run_id uuid NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    simplefin_account_id uuid NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    recorded_count integer NOT NULL DEFAULT 0,
    held_count integer NOT NULL DEFAULT 0,
    refused_count integer NOT NULL DEFAULT 0,
    message text,
    PRIMARY KEY (run_id, simplefin_account_id)
);

CREATE TABLE simplefin_held_transactions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    simplefin_account_id uuid NOT NULL REFERENCES simplefin_accounts(id) ON DELETE CASCADE,
    run_id uuid NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    sfin_id text NOT NULL,
    date date NOT NULL,
    posted_date date,
    amount_cents bigint NOT NULL,
    description text NOT NULL DEFAULT '',
    payee text NOT NULL DEFAULT '',
    memo text,
    pending boolean NOT NULL DEFAULT false,
    UNIQUE (simplefin_account_id, sfin_id)
);

CREATE TABLE simplefin_review_items (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    run_id uuid NOT NULL REFERENCES simplefin_sync_runs(id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff')),
    transaction_id uuid NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    other_transaction_id uuid REFERENCES transactions(id) ON DELETE CASCADE,
    reported jsonb,
    decision text NOT NULL DEFAULT 'undecided' CHECK (decision IN ('undecided', 'merged', 'kept', 'linked', 'dismissed', 'accepted')),
    decided_at timestamptz,
    decided_by uuid REFERENCES users(id) ON DELETE SET NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX idx_simplefin_review_items_pair ON simplefin_review_items
    (book_id, kind, transaction_id, COALESCE(other_transaction_id, '00000000-0000-0000-0000-000000000000'::uuid));
CREATE INDEX idx_simplefin_review_items_book_undecided ON simplefin_review_items (book_id, decision);

-- zorv:down
DROP TABLE IF EXISTS simplefin_review_items;
DROP TABLE IF EXISTS simplefin_held_transactions;
DROP TABLE IF EXISTS simplefin_sync_run_accounts;
DROP TABLE IF EXISTS simplefin_sync_runs;
DROP TABLE IF EXISTS simplefin_transaction_ids;
DROP TABLE IF EXISTS simplefin_accounts;
DROP TABLE IF EXISTS simplefin_connections;
