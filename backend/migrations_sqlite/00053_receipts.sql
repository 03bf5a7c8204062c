-- Twin of the PostgreSQL script 00052_receipts.
-- Receipts recorded from the phone. A receipt belongs to exactly one
-- transaction; client_id is the phone's own identifier of the recording,
-- unique per book, so a repeated upload records once; pictures live in the
-- database like icons. transaction_sources is made again to admit
-- "receipt", keeping every row.

-- zorv:up
CREATE TABLE receipts (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    transaction_id TEXT NOT NULL UNIQUE REFERENCES transactions(id) ON DELETE CASCADE,
    client_id TEXT NOT NULL,
    merchant TEXT NOT NULL,
    receipt_date TEXT NOT NULL,
    total_cents INTEGER NOT NULL,
    subtotal_cents INTEGER,
    tax_cents INTEGER,
    tip_cents INTEGER,
    currency_symbol TEXT NOT NULL DEFAULT '$',
    tax_tip_envelope_id TEXT REFERENCES envelopes(id) ON DELETE SET NULL,
    join_confirmed INTEGER NOT NULL DEFAULT 1,
    created_by TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (book_id, client_id)
);

CREATE TABLE receipt_images (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    receipt_id TEXT NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    byte_size INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE (receipt_id, position)
);

CREATE TABLE receipt_line_items (
    id TEXT NOT NULL PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    receipt_id TEXT NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    description TEXT NOT NULL,
    price_cents INTEGER NOT NULL,
    envelope_id TEXT REFERENCES envelopes(id) ON DELETE SET NULL,
    confidence TEXT NOT NULL DEFAULT 'confident' CHECK (confidence IN ('confident', 'uncertain')),
    UNIQUE (receipt_id, position)
);

CREATE TABLE transaction_sources_new (
    transaction_id TEXT NOT NULL REFERENCES transactions(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin', 'receipt')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (transaction_id, source)
);
INSERT INTO transaction_sources_new (transaction_id, source, created_at)
SELECT transaction_id, source, created_at FROM transaction_sources;
DROP TABLE transaction_sources;
ALTER TABLE transaction_sources_new RENAME TO transaction_sources;

-- zorv:down
-- The receipt source stays admitted: rows that use it would break a
-- narrower check.
DROP TABLE IF EXISTS receipt_line_items;
DROP TABLE IF EXISTS receipt_images;
DROP TABLE IF EXISTS receipts;
