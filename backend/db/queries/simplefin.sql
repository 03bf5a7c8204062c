-- Bank synchronisation: the connection of a book, the accounts it reports
-- and their links, the identities of recorded bank transactions, sync runs
-- with their per-account rows, held rows and review items. Row ids are made
-- by the caller; times the statements set come in as :now.

-- name: GetConnectionByBook :one
SELECT * FROM simplefin_connections WHERE book_id = :book_id;

-- name: CreateConnection :one
INSERT INTO simplefin_connections (id, book_id, access_url, access_url_encrypted, created_by)
VALUES (:id, :book_id, :access_url, :access_url_encrypted, :created_by)
RETURNING *;

-- name: DeleteConnectionByBook :exec
DELETE FROM simplefin_connections WHERE book_id = :book_id;

-- name: SetConnectionStatus :exec
UPDATE simplefin_connections SET status = :status, status_message = :status_message WHERE book_id = :book_id;

-- name: SetConnectionLastSynced :exec
UPDATE simplefin_connections SET last_synced_at = :last_synced_at WHERE book_id = :book_id;

-- name: SetConnectionAccessURL :exec
-- Keyed by the connection: a re-key rewrites every book's.
UPDATE simplefin_connections SET access_url = :access_url, access_url_encrypted = :access_url_encrypted WHERE id = :id;

-- name: ListConnectionsForRekey :many
SELECT * FROM simplefin_connections ORDER BY created_at, id;

-- name: ListReportedAccounts :many
SELECT * FROM simplefin_accounts WHERE book_id = :book_id ORDER BY org_name, name, sfin_id;

-- name: GetReportedAccount :one
SELECT * FROM simplefin_accounts WHERE id = :id AND book_id = :book_id;

-- name: UpsertReportedAccount :one
-- A known account keeps its id, link, flags, synced-through time and message.
INSERT INTO simplefin_accounts (id, book_id, connection_id, sfin_id, org_domain, org_name, name, currency,
                                balance_cents, available_balance_cents, balance_at)
VALUES (:id, :book_id, :connection_id, :sfin_id, :org_domain, :org_name, :name, :currency,
        :balance_cents, :available_balance_cents, :balance_at)
ON CONFLICT (connection_id, sfin_id) DO UPDATE
SET org_domain = excluded.org_domain, org_name = excluded.org_name, name = excluded.name,
    currency = excluded.currency, balance_cents = excluded.balance_cents,
    available_balance_cents = excluded.available_balance_cents, balance_at = excluded.balance_at,
    reported = true, last_seen_at = :now
RETURNING *;

-- name: MarkAllUnreported :exec
UPDATE simplefin_accounts SET reported = false WHERE connection_id = :connection_id;

-- name: LinkReportedAccount :one
UPDATE simplefin_accounts
SET link_status = 'linked', account_id = :account_id, created_from_sync = :created_from_sync
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: UnlinkReportedAccount :one
UPDATE simplefin_accounts
SET link_status = 'unlinked', account_id = NULL, created_from_sync = false
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: IgnoreReportedAccount :one
UPDATE simplefin_accounts
SET link_status = 'ignored', account_id = NULL, created_from_sync = false
WHERE id = :id AND book_id = :book_id
RETURNING *;

-- name: UnlinkByBookAccount :exec
UPDATE simplefin_accounts
SET link_status = 'unlinked', account_id = NULL, created_from_sync = false
WHERE book_id = :book_id AND account_id = :account_id;

-- name: SetReportedAccountSyncedThrough :exec
UPDATE simplefin_accounts SET synced_through = :synced_through, last_message = :last_message
WHERE id = :id AND book_id = :book_id;

-- name: SetReportedAccountMessage :exec
UPDATE simplefin_accounts SET last_message = :last_message WHERE id = :id AND book_id = :book_id;

-- name: AccountOpeningSet :one
-- Whether a sync has set the opening balance of the book account.
SELECT COUNT(*) FROM simplefin_account_openings WHERE account_id = :account_id AND book_id = :book_id;

-- name: OldestLinkedHold :one
-- The day of the book's oldest bank hold still pending in a book account a
-- linked bank account reports into (one the bank still lists), that no
-- question about a dropped hold names (a hold the member kept, or one asked
-- about already); NULL when there is none. Read from the linked accounts'
-- pending lines, each looked up by its key.
SELECT MIN(t.date) FROM simplefin_accounts a
JOIN transactions t ON t.account_id = a.account_id AND t.book_id = a.book_id
WHERE a.book_id = :book_id AND a.link_status = 'linked' AND a.reported = true AND t.status = 'pending'
  AND EXISTS (SELECT 1 FROM simplefin_transaction_ids i WHERE i.transaction_id = t.id)
  AND NOT EXISTS (SELECT 1 FROM simplefin_review_items r
                  WHERE r.book_id = a.book_id AND r.kind = 'hold_gone' AND r.transaction_id = t.id);

-- name: SetAccountOpening :exec
INSERT INTO simplefin_account_openings (account_id, book_id) VALUES (:account_id, :book_id)
ON CONFLICT (account_id) DO NOTHING;

-- name: GetTransactionIdentity :one
SELECT * FROM simplefin_transaction_ids WHERE transaction_id = :transaction_id AND book_id = :book_id;

-- name: UpsertTransactionID :exec
-- Another transaction of the book with the same bank ids is a unique violation.
INSERT INTO simplefin_transaction_ids (transaction_id, book_id, sfin_account_id, sfin_id, pending, last_reported_at)
VALUES (:transaction_id, :book_id, :sfin_account_id, :sfin_id, :pending, :now)
ON CONFLICT (transaction_id) DO UPDATE
SET sfin_account_id = excluded.sfin_account_id, sfin_id = excluded.sfin_id, pending = excluded.pending,
    last_reported_at = excluded.last_reported_at;

-- name: ListSyncedTransactionsBySfinAccount :many
-- The identities under one SimpleFIN account id with the transactions they
-- name, each with whether a statement file brought it in.
SELECT i.transaction_id, i.sfin_id, i.pending AS identity_pending, i.last_reported_at, t.account_id, t.date,
       t.posted_date, t.payee, t.memo, t.amount_cents, t.status, t.created_at, t.updated_at, t.version,
       t.external_id IS NOT NULL AS from_file
FROM simplefin_transaction_ids i
JOIN transactions t ON t.id = i.transaction_id
WHERE i.book_id = :book_id AND i.sfin_account_id = :sfin_account_id;

-- name: ListTwinCandidates :many
-- The account's transactions dated (or posted) from the first to the last
-- date that a new bank transaction may be the twin of: none carries an
-- identity under the SimpleFIN account id, none is a leg of a transfer. Each
-- comes with what says it is a bank line: the identifier of a statement
-- file, or the identity under another SimpleFIN account id.
SELECT t.id, t.date, t.posted_date, t.amount_cents, t.status, t.created_at, t.external_id IS NOT NULL AS from_file,
       i.sfin_account_id AS other_sfin_account_id, i.sfin_id AS other_sfin_id, t.payee
FROM transactions t
LEFT JOIN simplefin_transaction_ids i ON i.transaction_id = t.id
WHERE t.account_id = :account_id AND t.book_id = :book_id
  AND ((t.date >= :first_date AND t.date <= :last_date)
       OR (t.posted_date IS NOT NULL AND t.posted_date >= :first_date AND t.posted_date <= :last_date))
  AND (i.sfin_account_id IS NULL OR i.sfin_account_id <> :sfin_account_id)
  AND NOT EXISTS (SELECT 1 FROM transactions o
                  WHERE t.transfer_group_id IS NOT NULL AND o.transfer_group_id = t.transfer_group_id AND o.id <> t.id);

-- name: ListIdentitiesByBook :many
SELECT * FROM simplefin_transaction_ids WHERE book_id = :book_id ORDER BY sfin_account_id, sfin_id;

-- name: ListIdentitiesPage :many
-- ListIdentitiesByBook a page at a time: the first :limit rows, then
-- (ListIdentitiesPageAfter) the next :limit after the last one's ids.
SELECT * FROM simplefin_transaction_ids WHERE book_id = :book_id ORDER BY sfin_account_id, sfin_id LIMIT :limit;

-- name: ListIdentitiesPageAfter :many
SELECT * FROM simplefin_transaction_ids
WHERE book_id = :book_id AND (sfin_account_id, sfin_id) > (:sfin_account_id, :sfin_id)
ORDER BY sfin_account_id, sfin_id
LIMIT :limit;

-- name: UpsertHeldTransaction :exec
INSERT INTO simplefin_held_transactions (id, book_id, simplefin_account_id, run_id, sfin_id, date, posted_date,
                                         amount_cents, description, payee, memo, pending)
VALUES (:id, :book_id, :simplefin_account_id, :run_id, :sfin_id, :date, :posted_date,
        :amount_cents, :description, :payee, :memo, :pending)
ON CONFLICT (simplefin_account_id, sfin_id) DO UPDATE
SET run_id = excluded.run_id, date = excluded.date, posted_date = excluded.posted_date,
    amount_cents = excluded.amount_cents, description = excluded.description, payee = excluded.payee,
    memo = excluded.memo, pending = excluded.pending;

-- name: ListHeldForReportedAccount :many
SELECT * FROM simplefin_held_transactions
WHERE simplefin_account_id = :simplefin_account_id AND book_id = :book_id
ORDER BY date, sfin_id;

-- name: DeleteHeldForReportedAccount :exec
DELETE FROM simplefin_held_transactions WHERE simplefin_account_id = :simplefin_account_id AND book_id = :book_id;

-- name: CountHeldByReportedAccount :many
SELECT simplefin_account_id, COUNT(*) AS held_count FROM simplefin_held_transactions
WHERE book_id = :book_id GROUP BY simplefin_account_id;

-- name: CreateRun :one
INSERT INTO simplefin_sync_runs (id, book_id, connection_id, requested_by)
VALUES (:id, :book_id, :connection_id, :requested_by)
RETURNING *;

-- name: FinishRun :exec
UPDATE simplefin_sync_runs SET finished_at = :now, outcome = :outcome, error = :error
WHERE id = :id AND book_id = :book_id;

-- name: FailUnfinishedRuns :execrows
UPDATE simplefin_sync_runs SET finished_at = :now, outcome = 'failed', error = :error
WHERE outcome = 'running';

-- name: GetRun :one
SELECT * FROM simplefin_sync_runs WHERE id = :id AND book_id = :book_id;

-- name: GetLatestRun :one
SELECT * FROM simplefin_sync_runs WHERE book_id = :book_id ORDER BY started_at DESC, id DESC LIMIT 1;

-- name: UpsertRunAccount :exec
INSERT INTO simplefin_sync_run_accounts (run_id, simplefin_account_id, recorded_count, held_count, refused_count, message)
VALUES (:run_id, :simplefin_account_id, :recorded_count, :held_count, :refused_count, :message)
ON CONFLICT (run_id, simplefin_account_id) DO UPDATE
SET recorded_count = excluded.recorded_count, held_count = excluded.held_count,
    refused_count = excluded.refused_count, message = excluded.message;

-- name: ListRunAccounts :many
SELECT r.run_id, r.simplefin_account_id, r.recorded_count, r.held_count, r.refused_count, r.message,
       a.name, a.org_name, a.account_id
FROM simplefin_sync_run_accounts r
JOIN simplefin_accounts a ON a.id = r.simplefin_account_id
WHERE r.run_id = :run_id AND a.book_id = :book_id
ORDER BY a.org_name, a.name;

-- name: ListUndecidedReviewItems :many
SELECT * FROM simplefin_review_items
WHERE book_id = :book_id AND decision = 'undecided'
ORDER BY CASE kind WHEN 'duplicate' THEN 0 WHEN 'transfer' THEN 1 ELSE 2 END, created_at, id;

-- name: CountUndecidedByBook :one
SELECT COUNT(*) FROM simplefin_review_items WHERE book_id = :book_id AND decision = 'undecided';

-- name: GetReviewItem :one
SELECT * FROM simplefin_review_items WHERE id = :id AND book_id = :book_id;

-- name: DeleteOpenBalanceDiffs :exec
-- The book account's undecided questions about standing apart from its
-- bank: gone once the account meets the bank again. Read from the book's
-- few undecided items, each line looked up by its key.
DELETE FROM simplefin_review_items
WHERE book_id = :book_id AND kind = 'balance_diff' AND decision = 'undecided'
  AND EXISTS (SELECT 1 FROM transactions t WHERE t.id = simplefin_review_items.transaction_id
              AND t.account_id = :account_id);

-- name: GetReportedDiffForTransaction :one
-- The transaction's question of one kind about what the bank reports.
SELECT * FROM simplefin_review_items
WHERE book_id = :book_id AND transaction_id = :transaction_id AND kind = :kind;

-- name: RememberDeletedLine :exec
-- A bank line a member deleted, as it last stood; deleted again, as it stood then.
INSERT INTO simplefin_deleted_lines (book_id, sfin_account_id, sfin_id, date, posted_date, amount_cents, description,
                                     pending, deleted_at)
VALUES (:book_id, :sfin_account_id, :sfin_id, :date, :posted_date, :amount_cents, :description, :pending, :deleted_at)
ON CONFLICT (book_id, sfin_account_id, sfin_id) DO UPDATE
SET date = excluded.date, posted_date = excluded.posted_date, amount_cents = excluded.amount_cents,
    description = excluded.description, pending = excluded.pending, deleted_at = excluded.deleted_at;

-- name: ListDeletedLines :many
SELECT * FROM simplefin_deleted_lines WHERE book_id = :book_id AND sfin_account_id = :sfin_account_id;

-- name: ForgetDeletedLine :exec
DELETE FROM simplefin_deleted_lines
WHERE book_id = :book_id AND sfin_account_id = :sfin_account_id AND sfin_id = :sfin_id;
