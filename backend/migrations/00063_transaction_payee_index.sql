-- The envelope a payee's last transaction went to is looked up by the payee
-- without regard to letter case, once per payee of every imported statement;
-- without an index each look-up reads the whole book.

-- zorv:up
CREATE INDEX idx_transactions_book_payee ON transactions (book_id, lower(payee));

-- zorv:down
DROP INDEX IF EXISTS idx_transactions_book_payee;
