-- Whether a member worked through the reconciliation or an import finished it
-- in one step because its rows agreed with the statement.

-- zorv:up
ALTER TABLE reconciliations
    ADD COLUMN source text NOT NULL DEFAULT 'manual' CHECK (source IN ('manual', 'import'));

-- zorv:down
ALTER TABLE reconciliations DROP COLUMN IF EXISTS source;
