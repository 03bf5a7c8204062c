-- Twin of the PostgreSQL script 00049_reconciliation_source.
-- Whether the member worked through the reconciliation or an import finished
-- it in one go.

-- zorv:up
ALTER TABLE reconciliations ADD COLUMN source TEXT NOT NULL DEFAULT 'manual' CHECK (source IN ('manual', 'import'));

-- zorv:down
ALTER TABLE reconciliations DROP COLUMN source;
