-- What a move out of Income reads is kept beside the rows instead of looked
-- for on every move, so that a move costs the same on a book of ten years as
-- on a new one.
--
-- Each envelope's balance (its direct allocations, its transaction splits,
-- transfers in, less transfers out) is kept in envelope_balances, as the
-- accounts' balances are kept in account_balances: exactly, in two 64-bit
-- sums (the amounts' upper 32 bits, signed, and their lower 32 bits,
-- unsigned; the balance is high * 2^32 + low, saturated at the ends of the
-- 64-bit range when read). Writers never wait on one another for it: every
-- statement that writes splits, direct allocations or envelope transfers
-- notes what it changed per envelope in envelope_balance_changes, and one
-- time in eight folds the noted changes of the envelopes it touched into the
-- kept rows no one else holds (SKIP LOCKED). A balance is the kept row plus
-- the changes noted and not yet folded, read in one statement. Before, a
-- balance was summed from the rows on every read: Income's, after an
-- auto-fill of thousands of transfers out of it, summed all of them once per
-- transfer.
--
-- income_splits lists the positive splits of each book's Income envelope
-- with their transaction's date, creation time and id, in an index of the
-- order a move takes them (oldest first). A move then reads only the oldest
-- splits it needs; before, it read all of Income's splits and sorted them,
-- or walked the whole book in date order to find them.

-- zorv:up
CREATE TABLE envelope_balances (
    envelope_id uuid PRIMARY KEY REFERENCES envelopes(id) ON DELETE CASCADE,
    balance_high bigint NOT NULL DEFAULT 0,
    balance_low bigint NOT NULL DEFAULT 0
);

CREATE TABLE envelope_balance_changes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    delta_high bigint NOT NULL,
    delta_low bigint NOT NULL
);
CREATE INDEX idx_envelope_balance_changes_envelope_id ON envelope_balance_changes (envelope_id);

INSERT INTO envelope_balances (envelope_id, balance_high, balance_low)
SELECT e.id, COALESCE(SUM(d.high), 0), COALESCE(SUM(d.low), 0)
FROM envelopes e
LEFT JOIN (
    SELECT a.envelope_id AS id, a.amount_cents >> 32 AS high, a.amount_cents & 4294967295 AS low
    FROM envelope_allocations a
    UNION ALL
    SELECT s.envelope_id, s.amount_cents >> 32, s.amount_cents & 4294967295
    FROM transaction_envelope_allocations s WHERE s.envelope_id IS NOT NULL
    UNION ALL
    SELECT x.to_envelope_id, x.amount_cents >> 32, x.amount_cents & 4294967295 FROM envelope_transfers x
    UNION ALL
    SELECT x.from_envelope_id, -(x.amount_cents >> 32), -(x.amount_cents & 4294967295) FROM envelope_transfers x
) d ON d.id = e.id
GROUP BY e.id;

-- zorv:block-begin
CREATE FUNCTION envelope_balances_open() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO envelope_balances (envelope_id) SELECT n.id FROM new_envelopes n;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER envelopes_open_balance AFTER INSERT ON envelopes
    REFERENCING NEW TABLE AS new_envelopes
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_open();

-- One time in eight, the noted changes of the touched envelopes whose kept
-- rows no one else holds go into those rows.
-- zorv:block-begin
CREATE FUNCTION envelope_balances_fold(touched uuid[]) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    IF touched IS NULL OR random() >= 0.125 THEN
        RETURN;
    END IF;
    WITH held AS (
        SELECT b.envelope_id FROM envelope_balances b
        WHERE b.envelope_id = ANY (touched)
        ORDER BY b.envelope_id
        FOR UPDATE SKIP LOCKED),
    folded AS (
        DELETE FROM envelope_balance_changes c USING held h
        WHERE c.envelope_id = h.envelope_id
        RETURNING c.envelope_id, c.delta_high, c.delta_low),
    sums AS (
        SELECT f.envelope_id, SUM(f.delta_high) AS high, SUM(f.delta_low) AS low
        FROM folded f GROUP BY f.envelope_id)
    UPDATE envelope_balances b
    SET balance_high = b.balance_high + s.high, balance_low = b.balance_low + s.low
    FROM sums s WHERE b.envelope_id = s.envelope_id;
END
$$;
-- zorv:block-end

-- The change of one statement on splits or direct allocations (both name
-- one envelope in envelope_id), per envelope. Rows of an envelope deleted in
-- the same transaction are left out: there is no balance left to change.
-- zorv:block-begin
CREATE FUNCTION envelope_balances_note() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    touched uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT n.envelope_id, SUM(n.amount_cents >> 32), SUM(n.amount_cents & 4294967295) FROM new_rows n
            WHERE n.envelope_id IS NOT NULL
            GROUP BY n.envelope_id HAVING SUM(n.amount_cents >> 32) <> 0 OR SUM(n.amount_cents & 4294967295) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    ELSIF TG_OP = 'DELETE' THEN
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT o.envelope_id, -SUM(o.amount_cents >> 32), -SUM(o.amount_cents & 4294967295) FROM old_rows o
            WHERE o.envelope_id IS NOT NULL AND EXISTS (SELECT 1 FROM envelopes e WHERE e.id = o.envelope_id)
            GROUP BY o.envelope_id HAVING SUM(o.amount_cents >> 32) <> 0 OR SUM(o.amount_cents & 4294967295) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    ELSE
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT d.envelope_id, SUM(d.high), SUM(d.low) FROM (
                SELECT n.envelope_id, n.amount_cents >> 32 AS high, n.amount_cents & 4294967295 AS low
                FROM new_rows n
                UNION ALL
                SELECT o.envelope_id, -(o.amount_cents >> 32), -(o.amount_cents & 4294967295) FROM old_rows o) d
            WHERE d.envelope_id IS NOT NULL AND EXISTS (SELECT 1 FROM envelopes e WHERE e.id = d.envelope_id)
            GROUP BY d.envelope_id HAVING SUM(d.high) <> 0 OR SUM(d.low) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    END IF;
    PERFORM envelope_balances_fold(touched);
    RETURN NULL;
END
$$;
-- zorv:block-end

-- The same for envelope transfers: the amount comes into one envelope and
-- goes out of the other.
-- zorv:block-begin
CREATE FUNCTION envelope_balances_note_transfers() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    touched uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT d.envelope_id, SUM(d.high), SUM(d.low) FROM (
                SELECT n.to_envelope_id AS envelope_id, n.amount_cents >> 32 AS high,
                       n.amount_cents & 4294967295 AS low
                FROM new_rows n
                UNION ALL
                SELECT n.from_envelope_id, -(n.amount_cents >> 32), -(n.amount_cents & 4294967295) FROM new_rows n) d
            GROUP BY d.envelope_id HAVING SUM(d.high) <> 0 OR SUM(d.low) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    ELSIF TG_OP = 'DELETE' THEN
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT d.envelope_id, SUM(d.high), SUM(d.low) FROM (
                SELECT o.to_envelope_id AS envelope_id, -(o.amount_cents >> 32) AS high,
                       -(o.amount_cents & 4294967295) AS low
                FROM old_rows o
                UNION ALL
                SELECT o.from_envelope_id, o.amount_cents >> 32, o.amount_cents & 4294967295 FROM old_rows o) d
            WHERE EXISTS (SELECT 1 FROM envelopes e WHERE e.id = d.envelope_id)
            GROUP BY d.envelope_id HAVING SUM(d.high) <> 0 OR SUM(d.low) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    ELSE
        WITH noted AS (
            INSERT INTO envelope_balance_changes (envelope_id, delta_high, delta_low)
            SELECT d.envelope_id, SUM(d.high), SUM(d.low) FROM (
                SELECT n.to_envelope_id AS envelope_id, n.amount_cents >> 32 AS high,
                       n.amount_cents & 4294967295 AS low
                FROM new_rows n
                UNION ALL
                SELECT n.from_envelope_id, -(n.amount_cents >> 32), -(n.amount_cents & 4294967295) FROM new_rows n
                UNION ALL
                SELECT o.to_envelope_id, -(o.amount_cents >> 32), -(o.amount_cents & 4294967295) FROM old_rows o
                UNION ALL
                SELECT o.from_envelope_id, o.amount_cents >> 32, o.amount_cents & 4294967295 FROM old_rows o) d
            WHERE EXISTS (SELECT 1 FROM envelopes e WHERE e.id = d.envelope_id)
            GROUP BY d.envelope_id HAVING SUM(d.high) <> 0 OR SUM(d.low) <> 0
            RETURNING envelope_id)
        SELECT array_agg(envelope_id) INTO touched FROM noted;
    END IF;
    PERFORM envelope_balances_fold(touched);
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER transaction_envelope_allocations_note_balance_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER transaction_envelope_allocations_note_balance_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER transaction_envelope_allocations_note_balance_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();

CREATE TRIGGER envelope_allocations_note_balance_insert AFTER INSERT ON envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER envelope_allocations_note_balance_update AFTER UPDATE ON envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER envelope_allocations_note_balance_delete AFTER DELETE ON envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();

CREATE TRIGGER envelope_transfers_note_balance_insert AFTER INSERT ON envelope_transfers
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note_transfers();
CREATE TRIGGER envelope_transfers_note_balance_update AFTER UPDATE ON envelope_transfers
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note_transfers();
CREATE TRIGGER envelope_transfers_note_balance_delete AFTER DELETE ON envelope_transfers
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note_transfers();

-- Income's positive splits in the order a move takes them. No foreign keys,
-- as for enveloped_transactions: the rows follow their splits through the
-- triggers below, and a split's row goes when the split goes, leaves Income
-- or drops to nought or below.
CREATE TABLE income_splits (
    split_id uuid PRIMARY KEY,
    envelope_id uuid NOT NULL,
    date date NOT NULL,
    created_at timestamptz NOT NULL,
    transaction_id uuid NOT NULL
);
CREATE INDEX idx_income_splits_order ON income_splits (envelope_id, date, created_at, transaction_id, split_id);
CREATE INDEX idx_income_splits_transaction_id ON income_splits (transaction_id);

INSERT INTO income_splits (split_id, envelope_id, date, created_at, transaction_id)
SELECT s.id, s.envelope_id, t.date, t.created_at, t.id
FROM transaction_envelope_allocations s
JOIN envelopes e ON e.id = s.envelope_id AND e.system_kind = 'income'
JOIN transactions t ON t.id = s.transaction_id
WHERE s.amount_cents > 0;

-- zorv:block-begin
CREATE FUNCTION income_splits_note() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        DELETE FROM income_splits s USING old_rows o WHERE s.split_id = o.id;
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO income_splits (split_id, envelope_id, date, created_at, transaction_id)
        SELECT n.id, n.envelope_id, t.date, t.created_at, t.id
        FROM new_rows n
        JOIN envelopes e ON e.id = n.envelope_id AND e.system_kind = 'income'
        JOIN transactions t ON t.id = n.transaction_id
        WHERE n.amount_cents > 0;
    END IF;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER transaction_envelope_allocations_order_income_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();
CREATE TRIGGER transaction_envelope_allocations_order_income_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();
CREATE TRIGGER transaction_envelope_allocations_order_income_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();

-- A transaction whose date changes takes its splits' places along.
-- zorv:block-begin
CREATE FUNCTION income_splits_redate() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE income_splits SET date = NEW.date, created_at = NEW.created_at WHERE transaction_id = NEW.id;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER transactions_redate_income_splits AFTER UPDATE OF date, created_at ON transactions
    FOR EACH ROW WHEN (OLD.date IS DISTINCT FROM NEW.date OR OLD.created_at IS DISTINCT FROM NEW.created_at)
    EXECUTE FUNCTION income_splits_redate();

-- zorv:down
DROP TRIGGER IF EXISTS transactions_redate_income_splits ON transactions;
DROP FUNCTION IF EXISTS income_splits_redate();
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_delete ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_update ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_insert ON transaction_envelope_allocations;
DROP FUNCTION IF EXISTS income_splits_note();
DROP TABLE IF EXISTS income_splits;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_delete ON envelope_transfers;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_update ON envelope_transfers;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_insert ON envelope_transfers;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_delete ON envelope_allocations;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_update ON envelope_allocations;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_insert ON envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_delete ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_update ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_insert ON transaction_envelope_allocations;
DROP FUNCTION IF EXISTS envelope_balances_note_transfers();
DROP FUNCTION IF EXISTS envelope_balances_note();
DROP FUNCTION IF EXISTS envelope_balances_fold(uuid[]);
DROP TRIGGER IF EXISTS envelopes_open_balance ON envelopes;
DROP FUNCTION IF EXISTS envelope_balances_open();
DROP TABLE IF EXISTS envelope_balance_changes;
DROP TABLE IF EXISTS envelope_balances;
