-- Deleting a transaction clears the staged import rows that name it (the
-- row it was committed as, matched or paired as a transfer) and removes the
-- bank-sync review items about it. Without an index each deleted transaction
-- reads the whole of those tables, and a book whose transactions came from
-- files keeps one staged row per imported transaction: deleting such a book
-- read the staged rows once per transaction.

-- zorv:up
CREATE INDEX idx_ist_committed_transaction_id ON import_staged_transactions (committed_transaction_id)
    WHERE committed_transaction_id IS NOT NULL;
CREATE INDEX idx_ist_matched_transaction_id ON import_staged_transactions (matched_transaction_id)
    WHERE matched_transaction_id IS NOT NULL;
CREATE INDEX idx_ist_transfer_match_transaction_id ON import_staged_transactions (transfer_match_transaction_id)
    WHERE transfer_match_transaction_id IS NOT NULL;
CREATE INDEX idx_simplefin_review_items_transaction_id ON simplefin_review_items (transaction_id);
CREATE INDEX idx_simplefin_review_items_other_transaction_id ON simplefin_review_items (other_transaction_id)
    WHERE other_transaction_id IS NOT NULL;

-- zorv:down
DROP INDEX IF EXISTS idx_simplefin_review_items_other_transaction_id;
DROP INDEX IF EXISTS idx_simplefin_review_items_transaction_id;
DROP INDEX IF EXISTS idx_ist_transfer_match_transaction_id;
DROP INDEX IF EXISTS idx_ist_matched_transaction_id;
DROP INDEX IF EXISTS idx_ist_committed_transaction_id;
