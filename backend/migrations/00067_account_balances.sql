-- Each account's balance is kept beside it instead of summed from its
-- transactions on every read: reading an account, and every edit that checks
-- an account's balance, then costs the same on an account of ten years of
-- statements as on a new one.
--
-- A balance is kept exactly in two 64-bit sums, whatever the amounts: the
-- high one of the amounts' upper 32 bits (signed), the low one of their lower
-- 32 bits (unsigned); the balance is high * 2^32 + low, which reads saturate
-- at the ends of the 64-bit range as the sums did before. A book holding
-- amounts past every check thus still reads, and reads right again once its
-- rows are mended.
--
-- Writers never wait on one another for it. Every statement that writes
-- transactions notes what it changed per account in account_balance_changes
-- (inserted rows never conflict), then folds the noted changes of the
-- accounts it touched into account_balances, but only for the balance rows no
-- one else holds (SKIP LOCKED): a writer that finds an account's row taken
-- leaves its change noted for the next one. A balance is therefore the kept
-- row plus the changes noted and not yet folded; both are read in one
-- statement, and a fold deletes the changes it adds in the same statement, so
-- no reader sees a change twice or not at all.

-- zorv:up
CREATE TABLE account_balances (
    account_id uuid PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    balance_high bigint NOT NULL DEFAULT 0,
    balance_low bigint NOT NULL DEFAULT 0
);

CREATE TABLE account_balance_changes (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    delta_high bigint NOT NULL,
    delta_low bigint NOT NULL
);
CREATE INDEX idx_account_balance_changes_account_id ON account_balance_changes (account_id);

INSERT INTO account_balances (account_id, balance_high, balance_low)
SELECT a.id,
       COALESCE((SELECT SUM(t.amount_cents >> 32) FROM transactions t WHERE t.account_id = a.id), 0),
       COALESCE((SELECT SUM(t.amount_cents & 4294967295) FROM transactions t WHERE t.account_id = a.id), 0)
FROM accounts a;

-- zorv:block-begin
CREATE FUNCTION account_balances_open() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO account_balances (account_id) SELECT n.id FROM new_accounts n;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER accounts_open_balance AFTER INSERT ON accounts
    REFERENCING NEW TABLE AS new_accounts
    FOR EACH STATEMENT EXECUTE FUNCTION account_balances_open();

-- The change of one statement on transactions, per account. Rows of an
-- account deleted in the same transaction (its transactions go with it) are
-- left out: there is no balance left to change.
-- zorv:block-begin
CREATE FUNCTION account_balances_note() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    touched uuid[];
BEGIN
    IF TG_OP = 'INSERT' THEN
        WITH noted AS (
            INSERT INTO account_balance_changes (account_id, delta_high, delta_low)
            SELECT n.account_id, SUM(n.amount_cents >> 32), SUM(n.amount_cents & 4294967295) FROM new_rows n
            GROUP BY n.account_id
            RETURNING account_id)
        SELECT array_agg(account_id) INTO touched FROM noted;
    ELSIF TG_OP = 'DELETE' THEN
        WITH noted AS (
            INSERT INTO account_balance_changes (account_id, delta_high, delta_low)
            SELECT o.account_id, -SUM(o.amount_cents >> 32), -SUM(o.amount_cents & 4294967295) FROM old_rows o
            WHERE EXISTS (SELECT 1 FROM accounts a WHERE a.id = o.account_id)
            GROUP BY o.account_id
            RETURNING account_id)
        SELECT array_agg(account_id) INTO touched FROM noted;
    ELSE
        WITH noted AS (
            INSERT INTO account_balance_changes (account_id, delta_high, delta_low)
            SELECT d.account_id, SUM(d.high), SUM(d.low) FROM (
                SELECT n.account_id, n.amount_cents >> 32 AS high, n.amount_cents & 4294967295 AS low
                FROM new_rows n
                UNION ALL
                SELECT o.account_id, -(o.amount_cents >> 32), -(o.amount_cents & 4294967295) FROM old_rows o) d
            WHERE EXISTS (SELECT 1 FROM accounts a WHERE a.id = d.account_id)
            GROUP BY d.account_id HAVING SUM(d.high) <> 0 OR SUM(d.low) <> 0
            RETURNING account_id)
        SELECT array_agg(account_id) INTO touched FROM noted;
    END IF;
    IF touched IS NULL THEN
        RETURN NULL;
    END IF;
    WITH held AS (
        SELECT b.account_id FROM account_balances b
        WHERE b.account_id = ANY (touched)
        ORDER BY b.account_id
        FOR UPDATE SKIP LOCKED),
    folded AS (
        DELETE FROM account_balance_changes c USING held h
        WHERE c.account_id = h.account_id
        RETURNING c.account_id, c.delta_high, c.delta_low),
    sums AS (
        SELECT f.account_id, SUM(f.delta_high) AS high, SUM(f.delta_low) AS low
        FROM folded f GROUP BY f.account_id)
    UPDATE account_balances b
    SET balance_high = b.balance_high + s.high, balance_low = b.balance_low + s.low
    FROM sums s WHERE b.account_id = s.account_id;
    RETURN NULL;
END
$$;
-- zorv:block-end

CREATE TRIGGER transactions_note_balance_insert AFTER INSERT ON transactions
    REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION account_balances_note();
CREATE TRIGGER transactions_note_balance_update AFTER UPDATE ON transactions
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION account_balances_note();
CREATE TRIGGER transactions_note_balance_delete AFTER DELETE ON transactions
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION account_balances_note();

-- zorv:down
DROP TRIGGER IF EXISTS transactions_note_balance_delete ON transactions;
DROP TRIGGER IF EXISTS transactions_note_balance_update ON transactions;
DROP TRIGGER IF EXISTS transactions_note_balance_insert ON transactions;
DROP FUNCTION IF EXISTS account_balances_note();
DROP TRIGGER IF EXISTS accounts_open_balance ON accounts;
DROP FUNCTION IF EXISTS account_balances_open();
DROP TABLE IF EXISTS account_balance_changes;
DROP TABLE IF EXISTS account_balances;
