-- Twin of the PostgreSQL script 00071_envelope_balances.
-- What a move out of Income reads is kept beside the rows instead of looked
-- for on every move, so that a move costs the same on a book of ten years as
-- on a new one.
--
-- Each envelope's balance (its direct allocations, its transaction splits,
-- transfers in, less transfers out) is kept in envelope_balances, as the
-- accounts' balances are kept in account_balances: exactly, in two 64-bit
-- sums (the amounts' upper 32 bits, signed, and their lower 32 bits,
-- unsigned; the balance is high * 2^32 + low, saturated at the ends of the
-- 64-bit range when read). The database has one writer at a time, so each
-- write changes the kept balance directly, and envelope_balance_changes
-- (where PostgreSQL's concurrent writers note their changes) stays empty.
--
-- income_splits lists the positive splits of each book's Income envelope
-- with their transaction's date, creation time and id, in an index of the
-- order a move takes them (oldest first). A move then reads only the oldest
-- splits it needs; before, with the planner's statistics taken, it walked
-- the whole book in date order to find them.

-- zorv:up
CREATE TABLE envelope_balances (
    envelope_id TEXT NOT NULL PRIMARY KEY REFERENCES envelopes(id) ON DELETE CASCADE,
    balance_high INTEGER NOT NULL DEFAULT 0,
    balance_low INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE envelope_balance_changes (
    id TEXT NOT NULL PRIMARY KEY,
    envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    delta_high INTEGER NOT NULL,
    delta_low INTEGER NOT NULL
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
CREATE TRIGGER envelopes_open_balance AFTER INSERT ON envelopes BEGIN
    INSERT INTO envelope_balances (envelope_id) VALUES (NEW.id);
END;
-- zorv:block-end

-- Splits and direct allocations name one envelope each (a split may name
-- none); a row of an envelope that is gone changes no kept row.
-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_balance_insert AFTER INSERT ON transaction_envelope_allocations
WHEN NEW.envelope_id IS NOT NULL BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_balance_update
AFTER UPDATE OF envelope_id, amount_cents ON transaction_envelope_allocations
WHEN OLD.envelope_id IS NOT NEW.envelope_id OR OLD.amount_cents IS NOT NEW.amount_cents BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_balance_delete AFTER DELETE ON transaction_envelope_allocations
WHEN OLD.envelope_id IS NOT NULL BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER envelope_allocations_note_balance_insert AFTER INSERT ON envelope_allocations BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER envelope_allocations_note_balance_update AFTER UPDATE OF envelope_id, amount_cents ON envelope_allocations
WHEN OLD.envelope_id IS NOT NEW.envelope_id OR OLD.amount_cents IS NOT NEW.amount_cents BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER envelope_allocations_note_balance_delete AFTER DELETE ON envelope_allocations BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.envelope_id;
END;
-- zorv:block-end

-- A transfer's amount comes into one envelope and goes out of the other.
-- zorv:block-begin
CREATE TRIGGER envelope_transfers_note_balance_insert AFTER INSERT ON envelope_transfers BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.to_envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high - (NEW.amount_cents >> 32),
        balance_low = balance_low - (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.from_envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER envelope_transfers_note_balance_update
AFTER UPDATE OF from_envelope_id, to_envelope_id, amount_cents ON envelope_transfers
WHEN OLD.from_envelope_id IS NOT NEW.from_envelope_id OR OLD.to_envelope_id IS NOT NEW.to_envelope_id
  OR OLD.amount_cents IS NOT NEW.amount_cents BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.to_envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high + (OLD.amount_cents >> 32),
        balance_low = balance_low + (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.from_envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high + (NEW.amount_cents >> 32),
        balance_low = balance_low + (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.to_envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high - (NEW.amount_cents >> 32),
        balance_low = balance_low - (NEW.amount_cents & 4294967295)
    WHERE envelope_id = NEW.from_envelope_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER envelope_transfers_note_balance_delete AFTER DELETE ON envelope_transfers BEGIN
    UPDATE envelope_balances
    SET balance_high = balance_high - (OLD.amount_cents >> 32),
        balance_low = balance_low - (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.to_envelope_id;
    UPDATE envelope_balances
    SET balance_high = balance_high + (OLD.amount_cents >> 32),
        balance_low = balance_low + (OLD.amount_cents & 4294967295)
    WHERE envelope_id = OLD.from_envelope_id;
END;
-- zorv:block-end

-- Income's positive splits in the order a move takes them. No foreign keys,
-- as on PostgreSQL: the rows follow their splits through the triggers below,
-- and a split's row goes when the split goes, leaves Income or drops to
-- nought or below.
CREATE TABLE income_splits (
    split_id TEXT NOT NULL PRIMARY KEY,
    envelope_id TEXT NOT NULL,
    date TEXT NOT NULL,
    created_at TEXT NOT NULL,
    transaction_id TEXT NOT NULL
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
CREATE TRIGGER transaction_envelope_allocations_order_income_insert AFTER INSERT ON transaction_envelope_allocations
WHEN NEW.amount_cents > 0
 AND EXISTS (SELECT 1 FROM envelopes e WHERE e.id = NEW.envelope_id AND e.system_kind = 'income') BEGIN
    INSERT INTO income_splits (split_id, envelope_id, date, created_at, transaction_id)
    SELECT NEW.id, NEW.envelope_id, t.date, t.created_at, t.id FROM transactions t WHERE t.id = NEW.transaction_id;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_order_income_update
AFTER UPDATE OF envelope_id, amount_cents, transaction_id ON transaction_envelope_allocations BEGIN
    DELETE FROM income_splits WHERE split_id = OLD.id;
    INSERT INTO income_splits (split_id, envelope_id, date, created_at, transaction_id)
    SELECT NEW.id, NEW.envelope_id, t.date, t.created_at, t.id FROM transactions t
    WHERE t.id = NEW.transaction_id AND NEW.amount_cents > 0
      AND EXISTS (SELECT 1 FROM envelopes e WHERE e.id = NEW.envelope_id AND e.system_kind = 'income');
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_order_income_delete AFTER DELETE ON transaction_envelope_allocations
WHEN OLD.amount_cents > 0 BEGIN
    DELETE FROM income_splits WHERE split_id = OLD.id;
END;
-- zorv:block-end

-- A transaction whose date changes takes its splits' places along.
-- zorv:block-begin
CREATE TRIGGER transactions_redate_income_splits AFTER UPDATE OF date, created_at ON transactions
WHEN OLD.date IS NOT NEW.date OR OLD.created_at IS NOT NEW.created_at BEGIN
    UPDATE income_splits SET date = NEW.date, created_at = NEW.created_at WHERE transaction_id = NEW.id;
END;
-- zorv:block-end

-- zorv:down
DROP TRIGGER IF EXISTS transactions_redate_income_splits;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_delete;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_update;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_order_income_insert;
DROP TABLE IF EXISTS income_splits;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_delete;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_update;
DROP TRIGGER IF EXISTS envelope_transfers_note_balance_insert;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_delete;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_update;
DROP TRIGGER IF EXISTS envelope_allocations_note_balance_insert;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_delete;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_update;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_balance_insert;
DROP TRIGGER IF EXISTS envelopes_open_balance;
DROP TABLE IF EXISTS envelope_balance_changes;
DROP TABLE IF EXISTS envelope_balances;
