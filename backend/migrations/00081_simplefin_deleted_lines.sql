-- The bank lines a member deleted, each by its bank id with the line as it
-- last stood: a sync does not write one back, and asks about one the bank
-- reports changed since (one more kind of review question).

-- zorv:up
CREATE TABLE simplefin_deleted_lines (
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    sfin_account_id text NOT NULL,
    sfin_id text NOT NULL,
    date date NOT NULL,
    posted_date date,
    amount_cents bigint NOT NULL,
    description text NOT NULL,
    pending boolean NOT NULL,
    deleted_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (book_id, sfin_account_id, sfin_id)
);
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff', 'hold_gone',
                    'deleted_changed'));

-- zorv:down
DELETE FROM simplefin_review_items WHERE kind = 'deleted_changed';
ALTER TABLE simplefin_review_items DROP CONSTRAINT IF EXISTS simplefin_review_items_kind_check;
ALTER TABLE simplefin_review_items ADD CONSTRAINT simplefin_review_items_kind_check
    CHECK (kind IN ('duplicate', 'transfer', 'reconciled_diff', 'transfer_leg_diff', 'balance_diff', 'hold_gone'));
DROP TABLE simplefin_deleted_lines;
