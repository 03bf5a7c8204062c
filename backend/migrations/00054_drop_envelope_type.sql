-- Nothing ever set a target and the type changed nothing.

-- zorv:up
ALTER TABLE envelopes
    DROP COLUMN type,
    DROP COLUMN target_amount_cents,
    DROP COLUMN target_date;

-- zorv:down
ALTER TABLE envelopes
    ADD COLUMN type text NOT NULL DEFAULT 'standard' CHECK (type IN ('standard', 'goal')),
    ADD COLUMN target_amount_cents bigint,
    ADD COLUMN target_date date;
