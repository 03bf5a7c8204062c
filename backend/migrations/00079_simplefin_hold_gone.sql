-- One more kind of review question: a hold the bank no longer reports, that a
-- member added to (an envelope, a memo, a receipt), asked about before it
-- leaves the book.

-- zorv:up
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff', 'hold_gone'));

-- zorv:down
DELETE FROM simplefin_review_items WHERE kind = 'hold_gone';
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff'));
