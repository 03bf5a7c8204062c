-- The set of ways each transaction was recorded or later confirmed. Filled
-- from what can be known: every synced identity gives "simplefin", every
-- transaction committed from an import batch gives the batch's source type
-- (OFX and QFX files alike are "ofx"). Older rows stay unmarked rather than
-- guessed.

-- zorv:up
CREATE TABLE transaction_sources (
    transaction_id uuid NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    source text NOT NULL CHECK (source IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin')),
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (transaction_id, source)
);

INSERT INTO transaction_sources (transaction_id, source)
SELECT transaction_id, 'simplefin' FROM simplefin_transaction_ids
ON CONFLICT (transaction_id, source) DO NOTHING;

INSERT INTO transaction_sources (transaction_id, source)
SELECT t.id, CASE b.source_type WHEN 'qfx' THEN 'ofx' ELSE b.source_type END
FROM transactions t
JOIN import_batches b ON b.id = t.import_batch_id
ON CONFLICT (transaction_id, source) DO NOTHING;

-- zorv:down
DROP TABLE IF EXISTS transaction_sources;
