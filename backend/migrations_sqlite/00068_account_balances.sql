-- Twin of the PostgreSQL script 00067_account_balances.
-- Each account's balance is kept beside it instead of summed from its
-- transactions on every read: reading an account, and every edit that checks
-- an account's balance, then costs the same on an account of ten years of
-- statements as on a new one.
--
-- A balance is kept exactly in two 64-bit sums, whatever the amounts: the
-- high one of the amounts' upper 32 bits (signed), the low one of their lower
-- 32 bits (unsigned); the balance is high * 2^32 + low, which reads saturate
-- at the ends of the 64-bit range as the sums did before.
--
-- The database has one writer at a time, so each write of a transaction
-- changes the kept balance directly, and account_balance_changes (where
-- PostgreSQL's concurrent writers note their changes) stays empty.

-- zorv:up
CREATE TABLE account_balances (
    account_id TEXT NOT NULL PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    balance_high INTEGER NOT NULL DEFAULT 0,
    balance_low INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE account_balance_changes (
    id TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    delta_high INTEGER NOT NULL,
    delta_low INTEGER NOT NULL
);
CREATE INDEX idx_account_balance_changes_account_id ON account_balance_changes (account_id);

INSERT INTO account_balances (account_id, balance_high, balance_low)
SELECT a.id,
       (SELECT COALESCE(SUM(t.amount_cents >> 32), 0) FROM transactions t WHERE t.account_id = a.id),
       (SELECT COALESCE(SUM(t.amount_cents & 4294967295), 0) FROM transactions t WHERE t.account_id = a.id)
FROM accounts a;

-- zorv:block-begin
CREATE TRIGGER accounts_open_balance AFTER INSERT ON accounts BEGIN
    INSERT INTO account_balances (account_id) VALUES (NEW.id);
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transactions_note_balance_insert AFTER INSERT ON transactions BEGIN
    UPDATE account_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE account_id = NEW.account_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transactions_note_balance_update AFTER UPDATE OF account_id, amount_cents ON transactions
WHEN OLD.account_id IS NOT NEW.account_id OR OLD.amount_cents IS NOT NEW.amount_cents BEGIN
    UPDATE account_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE account_id = OLD.account_id;
    UPDATE account_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE account_id = NEW.account_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transactions_note_balance_delete AFTER DELETE ON transactions BEGIN
    UPDATE account_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE account_id = OLD.account_id;
END;
-- zorv:block-end

-- zorv:down
DROP TRIGGER IF EXISTS transactions_note_balance_delete;
DROP TRIGGER IF EXISTS transactions_note_balance_update;
DROP TRIGGER IF EXISTS transactions_note_balance_insert;
DROP TRIGGER IF EXISTS accounts_open_balance;
DROP TABLE IF EXISTS account_balance_changes;
DROP TABLE IF EXISTS account_balances;
