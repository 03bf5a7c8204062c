-- Two more kinds of review question: a bank's new amount for one leg of a
-- paired transfer (the legs keep opposite amounts, so nothing is changed
-- until the pair is undone), and a linked account that stands apart from its
-- bank's balance after a sync.

-- zorv:up
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff'));

-- zorv:down
DELETE FROM simplefin_review_items WHERE kind IN ('transfer_leg_diff', 'balance_diff');
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff'));
