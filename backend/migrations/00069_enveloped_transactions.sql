-- Whether an account has a transaction split to an envelope the user made
-- (which keeps it from being deleted) is kept beside the splits instead of
-- looked for on every read: a freshly imported account, whose splits are all
-- in Income or Expense, otherwise had every one of its transactions read on
-- each answer about it.
--
-- enveloped_transactions holds one row per transaction that has such splits,
-- with their number and the transaction's account; a transaction without
-- them has no row. Every statement that writes splits adds or takes away its
-- own splits' share, row by row of this table, so writers of different
-- transactions never wait on one another for it, and writers of one
-- transaction already take turns on the transaction itself. A split whose
-- envelope is gone counts as a user envelope's: only those can be deleted
-- while their splits remain (the splits then lose their envelope).
--
-- The table has no foreign keys: a check on the transaction or the account
-- would lock their rows from inside a write of splits, after the split's own
-- row, and so against the order the writes of transactions keep. A row goes
-- when its count reaches nought, as it does when its transaction goes.

-- zorv:up
CREATE TABLE enveloped_transactions (
    transaction_id uuid PRIMARY KEY,
    account_id uuid NOT NULL,
    splits integer NOT NULL
);
CREATE INDEX idx_enveloped_transactions_account_id ON enveloped_transactions (account_id, transaction_id);

INSERT INTO enveloped_transactions (transaction_id, account_id, splits)
SELECT t.id, t.account_id, COUNT(*)
FROM transaction_envelope_allocations tea
JOIN envelopes e ON e.id = tea.envelope_id AND e.system_kind IS NULL
JOIN transactions t ON t.id = tea.transaction_id
GROUP BY t.id, t.account_id;

-- The change of one statement on the splits, per transaction.
-- zorv:block-begin
CREATE FUNCTION enveloped_transactions_note() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    added uuid[] := '{}';
    removed uuid[] := '{}';
    ids uuid[];
    deltas integer[];
BEGIN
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

CREATE TRIGGER transaction_envelope_allocations_note_enveloped_insert AFTER INSERT ON transaction_envelope_allocations
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_update AFTER UPDATE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_delete AFTER DELETE ON transaction_envelope_allocations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION enveloped_transactions_note();

-- A transaction that moves to another account takes its row along.
-- zorv:block-begin
CREATE FUNCTION enveloped_transactions_move() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE enveloped_transactions SET account_id = NEW.account_id WHERE transaction_id = NEW.id;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER transactions_move_enveloped AFTER UPDATE OF account_id ON transactions
    FOR EACH ROW WHEN (OLD.account_id IS DISTINCT FROM NEW.account_id)
    EXECUTE FUNCTION enveloped_transactions_move();

-- zorv:down
DROP TRIGGER IF EXISTS transactions_move_enveloped ON transactions;
DROP FUNCTION IF EXISTS enveloped_transactions_move();
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_delete ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_update ON transaction_envelope_allocations;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_insert ON transaction_envelope_allocations;
DROP FUNCTION IF EXISTS enveloped_transactions_note();
DROP TABLE IF EXISTS enveloped_transactions;
