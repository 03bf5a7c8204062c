-- A statement on the splits of transactions notes what it changed in one
-- trigger per kind of change instead of three (the envelopes' balances,
-- Income's ordered splits, the transactions split over the user's
-- envelopes): each statement-level trigger call costs a share of its own
-- whatever it then does, and a re-split of a transaction (its splits
-- deleted, then written) made six of them. The work noted is the same.

-- zorv:up
-- zorv:block-begin
CREATE FUNCTION transaction_splits_note() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    touched uuid[];
    added uuid[] := '{}';
    removed uuid[] := '{}';
    ids uuid[];
    deltas integer[];
BEGIN
    -- A statement that changed no split (a delete of the splits of
    -- transactions that had none, say) has nothing to note.
    IF TG_OP = 'INSERT' THEN
        IF NOT EXISTS (SELECT 1 FROM new_rows) THEN
            RETURN NULL;
        END IF;
    ELSIF NOT EXISTS (SELECT 1 FROM old_rows) THEN
        RETURN NULL;
    END IF;
    -- The envelopes' balances, as envelope_balances_note notes them.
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
    -- Income's positive splits, as income_splits_note keeps them.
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
    -- The transactions split over the user's envelopes, as
    -- enveloped_transactions_note keeps them (last: it ends early when it
    -- has nothing to do).
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        SELECT COALESCE(array_agg(n.transaction_id), '{}') INTO added
        FROM new_rows n JOIN envelopes e ON e.id = n.envelope_id
        WHERE e.system_kind IS NULL;
    END IF;
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        SELECT COALESCE(array_agg(o.transaction_id), '{}') INTO removed
        FROM old_rows o
        WHERE o.envelope_id IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = o.envelope_id AND e.system_kind IS NOT NULL);
    END IF;
    IF cardinality(added) = 0 AND cardinality(removed) = 0 THEN
        RETURN NULL;
    END IF;
    SELECT array_agg(d.id ORDER BY d.id), array_agg(d.delta ORDER BY d.id) INTO ids, deltas
    FROM (SELECT x.id, SUM(x.d)::integer AS delta
          FROM (SELECT unnest(added) AS id, 1 AS d UNION ALL SELECT unnest(removed), -1) x
          GROUP BY x.id) d
    WHERE d.delta <> 0;
    IF ids IS NULL THEN
        RETURN NULL;
    END IF;
    INSERT INTO enveloped_transactions AS m (transaction_id, account_id, splits)
    SELECT d.id, t.account_id, d.delta
    FROM unnest(ids, deltas) AS d(id, delta) JOIN transactions t ON t.id = d.id
    WHERE d.delta > 0
    ORDER BY d.id
    ON CONFLICT (transaction_id) DO UPDATE SET splits = m.splits + EXCLUDED.splits;
    UPDATE enveloped_transactions m SET splits = m.splits + d.delta
    FROM unnest(ids, deltas) AS d(id, delta)
    WHERE m.transaction_id = d.id AND d.delta < 0;
    DELETE FROM enveloped_transactions m
    WHERE m.transaction_id = ANY (ids) AND m.splits <= 0;
    RETURN NULL;
END
$$;
-- zorv:block-end

DROP TRIGGER transaction_envelope_allocations_note_balance_insert ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_note_balance_update ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_note_balance_delete ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_note_enveloped_insert ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_note_enveloped_update ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_note_enveloped_delete ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_order_income_insert ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_order_income_update ON transaction_envelope_allocations;
DROP TRIGGER transaction_envelope_allocations_order_income_delete ON transaction_envelope_allocations;

CREATE TRIGGER transaction_envelope_allocations_note_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION transaction_splits_note();
CREATE TRIGGER transaction_envelope_allocations_note_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION transaction_splits_note();
CREATE TRIGGER transaction_envelope_allocations_note_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION transaction_splits_note();

-- zorv:down
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_delete ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_update ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_insert ON transaction_envelope_allocations;
DROP FUNCTION IF EXISTS transaction_splits_note();

CREATE TRIGGER transaction_envelope_allocations_note_balance_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER transaction_envelope_allocations_note_balance_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER transaction_envelope_allocations_note_balance_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION envelope_balances_note();
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();
CREATE TRIGGER transaction_envelope_allocations_order_income_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();
CREATE TRIGGER transaction_envelope_allocations_order_income_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();
CREATE TRIGGER transaction_envelope_allocations_order_income_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION income_splits_note();
