-- Twin of the PostgreSQL script 00039_transaction_sources.
-- The set of ways each transaction was recorded or later confirmed, filled
-- from what can be known: every synced identity gives "simplefin", every
-- transaction of an import batch gives its batch's source type (OFX and QFX
-- files alike are "ofx"). Older rows stay unmarked rather than guessed.
-- Duplicates are skipped by naming the key as the conflict target, so that a
-- row breaking any other rule still fails the script instead of vanishing.

-- zorv:up
CREATE TABLE transaction_sources (
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (transaction_id, source)
);

INSERT INTO transaction_sources (transaction_id, source)
SELECT transaction_id, 'simplefin' FROM simplefin_transaction_ids WHERE true
ON CONFLICT (transaction_id, source) DO NOTHING;

INSERT INTO transaction_sources (transaction_id, source)
SELECT t.id, CASE b.source_type WHEN 'qfx' THEN 'ofx' ELSE b.source_type END
FROM transactions t
JOIN import_batches b ON b.id = t.import_batch_id
WHERE true
ON CONFLICT (transaction_id, source) DO NOTHING;

-- zorv:down
DROP TABLE IF EXISTS transaction_sources;
