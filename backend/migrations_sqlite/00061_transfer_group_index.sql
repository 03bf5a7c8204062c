-- Twin of the PostgreSQL script 00060_transfer_group_index.
-- Finding the other leg of a transfer reads transactions by their transfer
-- group; without an index every such read scans the whole table.

-- zorv:up
CREATE INDEX idx_transactions_transfer_group_id ON transactions (transfer_group_id)
    WHERE transfer_group_id IS NOT NULL;

-- zorv:down
DROP INDEX IF EXISTS idx_transactions_transfer_group_id;
