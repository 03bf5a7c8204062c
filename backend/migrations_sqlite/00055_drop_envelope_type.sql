-- Twin of the PostgreSQL script 00054_drop_envelope_type.
-- Nothing ever set a target and the type changed nothing. SQLite allows the
-- drops because no index or other constraint names these columns.

-- zorv:up
ALTER TABLE envelopes DROP COLUMN type;
ALTER TABLE envelopes DROP COLUMN target_amount_cents;
ALTER TABLE envelopes DROP COLUMN target_date;

-- zorv:down
ALTER TABLE envelopes ADD COLUMN type TEXT NOT NULL DEFAULT 'standard' CHECK (type IN ('standard', 'goal'));
ALTER TABLE envelopes ADD COLUMN target_amount_cents INTEGER;
ALTER TABLE envelopes ADD COLUMN target_date TEXT;
