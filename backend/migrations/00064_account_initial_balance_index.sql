-- Deleting a transaction clears the initial-balance pointer of the account
-- that names it; without an index every deleted transaction reads the whole
-- accounts table, so deleting a large book reads it once per transaction.

-- zorv:up
CREATE INDEX idx_accounts_initial_balance_transaction_id ON accounts (initial_balance_transaction_id)
    WHERE initial_balance_transaction_id IS NOT NULL;

-- zorv:down
DROP INDEX IF EXISTS idx_accounts_initial_balance_transaction_id;
