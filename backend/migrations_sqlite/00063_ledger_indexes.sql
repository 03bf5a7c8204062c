-- Twin of the PostgreSQL script 00062_ledger_indexes.
-- Reads that otherwise scan a whole table: an envelope's transactions find
-- their splits by envelope; undoing a reconciliation finds the rows it
-- marked; the book-wide list reads a book's rows in date order.

-- zorv:up
CREATE INDEX idx_tea_envelope_id ON transaction_envelope_allocations (envelope_id);
CREATE INDEX idx_transactions_reconciliation_id ON transactions (reconciliation_id)
    WHERE reconciliation_id IS NOT NULL;
CREATE INDEX idx_transactions_book_date ON transactions (book_id, date, created_at, id);

-- zorv:down
DROP INDEX IF EXISTS idx_transactions_book_date;
DROP INDEX IF EXISTS idx_transactions_reconciliation_id;
DROP INDEX IF EXISTS idx_tea_envelope_id;
