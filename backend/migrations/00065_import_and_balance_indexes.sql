-- Two indexes widened so that reads on a large book stop at the rows they
-- need:
--  * an account's balance sums its rows' amounts: with the book and the
--    amount in the account's index, the sum reads the index alone;
--  * the envelope of a payee's latest transaction (asked once per payee of
--    every imported statement): with the date, creation time and id after
--    the payee, the latest rows come first and the read stops there
--    instead of sorting every row of the payee.

-- zorv:up
DROP INDEX IF EXISTS idx_transactions_account_date;
CREATE INDEX idx_transactions_account_date ON transactions (account_id, date, created_at, book_id, amount_cents);
DROP INDEX IF EXISTS idx_transactions_book_payee;
CREATE INDEX idx_transactions_book_payee ON transactions (book_id, lower(payee), date, created_at, id);

-- zorv:down
DROP INDEX IF EXISTS idx_transactions_book_payee;
CREATE INDEX idx_transactions_book_payee ON transactions (book_id, lower(payee));
DROP INDEX IF EXISTS idx_transactions_account_date;
CREATE INDEX idx_transactions_account_date ON transactions (account_id, date, created_at);
