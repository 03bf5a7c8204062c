-- An update of transactions that moves no amount between accounts (a memo,
-- a status, a transfer pairing, a version raised: most updates) notes
-- nothing, as before, but now finds that out by comparing the accounts and
-- amounts before and after instead of summing both per account, which cost
-- such an update's statement about a fifth of its time on PostgreSQL.

-- zorv:up
-- zorv:block-begin
CREATE OR REPLACE FUNCTION account_balances_note() RETURNS trigger LANGUAGE plpgsql AS $$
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
        -- The same accounts and amounts after as before (a memo, a status,
        -- a pairing, a version raised): no balance changes.
        IF NOT EXISTS (SELECT n.account_id, n.amount_cents FROM new_rows n
                       EXCEPT ALL
                       SELECT o.account_id, o.amount_cents FROM old_rows o) THEN
            RETURN NULL;
        END IF;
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
    IF touched IS NULL OR random() >= 0.125 THEN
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

-- zorv:down
-- zorv:block-begin
CREATE OR REPLACE FUNCTION account_balances_note() RETURNS trigger LANGUAGE plpgsql AS $$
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
    IF touched IS NULL OR random() >= 0.125 THEN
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

