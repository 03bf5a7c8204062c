-- Twin of the PostgreSQL script 00069_enveloped_transactions.
-- Whether an account has a transaction split to an envelope the user made
-- (which keeps it from being deleted) is kept beside the splits instead of
-- looked for on every read: a freshly imported account, whose splits are all
-- in Income or Expense, otherwise had every one of its transactions read on
-- each answer about it.
--
-- enveloped_transactions holds one row per transaction that has such splits,
-- with their number and the transaction's account; a transaction without
-- them has no row. Every statement that writes splits adds or takes away its
-- own splits' share (the database has one writer at a time). A split whose
-- envelope is gone counts as a user envelope's: only those can be deleted
-- while their splits remain (the splits then lose their envelope).
--
-- The table has no foreign keys, as on PostgreSQL: a row goes when its count
-- reaches nought, as it does when its transaction goes.

-- zorv:up
CREATE TABLE enveloped_transactions (
    transaction_id TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL,
    splits INTEGER NOT NULL
);
CREATE INDEX idx_enveloped_transactions_account_id ON enveloped_transactions (account_id, transaction_id);

INSERT INTO enveloped_transactions (transaction_id, account_id, splits)
SELECT t.id, t.account_id, COUNT(*)
FROM transaction_envelope_allocations tea
JOIN envelopes e ON e.id = tea.envelope_id AND e.system_kind IS NULL
JOIN transactions t ON t.id = tea.transaction_id
GROUP BY t.id, t.account_id;

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_insert AFTER INSERT ON transaction_envelope_allocations
WHEN EXISTS (SELECT 1 FROM envelopes e WHERE e.id = NEW.envelope_id AND e.system_kind IS NULL) BEGIN
    INSERT INTO enveloped_transactions (transaction_id, account_id, splits)
    SELECT t.id, t.account_id, 1 FROM transactions t WHERE t.id = NEW.transaction_id
    ON CONFLICT (transaction_id) DO UPDATE SET splits = splits + 1;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_delete AFTER DELETE ON transaction_envelope_allocations
WHEN OLD.envelope_id IS NOT NULL
 AND NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = OLD.envelope_id AND e.system_kind IS NOT NULL) BEGIN
    UPDATE enveloped_transactions SET splits = splits - 1 WHERE transaction_id = OLD.transaction_id;
    DELETE FROM enveloped_transactions WHERE transaction_id = OLD.transaction_id AND splits <= 0;
END;
-- zorv:block-end

-- An update is the old split taken away and the new one added, each only
-- when it counts; the split's amount alone changes nothing here.
-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_update_old
AFTER UPDATE OF envelope_id, transaction_id ON transaction_envelope_allocations
WHEN OLD.envelope_id IS NOT NULL
 AND NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.id = OLD.envelope_id AND e.system_kind IS NOT NULL) BEGIN
    UPDATE enveloped_transactions SET splits = splits - 1 WHERE transaction_id = OLD.transaction_id;
    DELETE FROM enveloped_transactions WHERE transaction_id = OLD.transaction_id AND splits <= 0;
END;
-- zorv:block-end

-- zorv:block-begin
CREATE TRIGGER transaction_envelope_allocations_note_enveloped_update_new
AFTER UPDATE OF envelope_id, transaction_id ON transaction_envelope_allocations
WHEN EXISTS (SELECT 1 FROM envelopes e WHERE e.id = NEW.envelope_id AND e.system_kind IS NULL) BEGIN
    INSERT INTO enveloped_transactions (transaction_id, account_id, splits)
    SELECT t.id, t.account_id, 1 FROM transactions t WHERE t.id = NEW.transaction_id
    ON CONFLICT (transaction_id) DO UPDATE SET splits = splits + 1;
END;
-- zorv:block-end

-- A transaction that moves to another account takes its row along.
-- zorv:block-begin
CREATE TRIGGER transactions_move_enveloped AFTER UPDATE OF account_id ON transactions
WHEN OLD.account_id IS NOT NEW.account_id BEGIN
    UPDATE enveloped_transactions SET account_id = NEW.account_id WHERE transaction_id = NEW.id;
END;
-- zorv:block-end

-- zorv:down
DROP TRIGGER IF EXISTS transactions_move_enveloped;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_update_new;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_update_old;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_delete;
DROP TRIGGER IF EXISTS transaction_envelope_allocations_note_enveloped_insert;
DROP TABLE IF EXISTS enveloped_transactions;
