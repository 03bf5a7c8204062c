-- Receipts recorded from the phone. A receipt belongs to exactly one ordinary
-- transaction; client_id is the phone's own identifier of the recording,
-- unique within the book, so an upload repeated after a dropped connection
-- records once. Pictures live in the database, like icons.

-- zorv:up
CREATE TABLE receipts (
    id uuid PRIMARY KEY,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    transaction_id uuid NOT NULL UNIQUE REFERENCES transactions(id) ON DELETE CASCADE,
    client_id uuid NOT NULL,
    merchant text NOT NULL,
    receipt_date date NOT NULL,
    total_cents bigint NOT NULL,
    subtotal_cents bigint,
    tax_cents bigint,
    tip_cents bigint,
    currency_symbol text NOT NULL DEFAULT '$',
    tax_tip_envelope_id uuid REFERENCES envelopes(id) ON DELETE SET NULL,
    join_confirmed boolean NOT NULL DEFAULT true,
    created_by uuid NOT NULL REFERENCES users(id),
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (book_id, client_id)
);

CREATE TABLE receipt_images (
    id uuid PRIMARY KEY,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    receipt_id uuid NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    position integer NOT NULL,
    content_type text NOT NULL,
    byte_size integer NOT NULL,
    data bytea NOT NULL,
    UNIQUE (receipt_id, position)
);

CREATE TABLE receipt_line_items (
    id uuid PRIMARY KEY,
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    receipt_id uuid NOT NULL REFERENCES receipts(id) ON DELETE CASCADE,
    position integer NOT NULL,
    description text NOT NULL,
    price_cents bigint NOT NULL,
    envelope_id uuid REFERENCES envelopes(id) ON DELETE SET NULL,
    confidence text NOT NULL DEFAULT 'confident' CHECK (confidence IN ('confident', 'uncertain')),
    UNIQUE (receipt_id, position)
);

-- The source check's name depends on the database's history; it is found in
-- the catalogue and made again under its generated name.
-- zorv:block-begin
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'transaction_sources'::regclass AND contype = 'c'
          AND pg_get_constraintdef(oid) LIKE '%source%'
    LOOP
        EXECUTE format('ALTER TABLE transaction_sources DROP CONSTRAINT %I', c.conname);
    END LOOP;
END
$$;
-- zorv:block-end
ALTER TABLE transaction_sources ADD CONSTRAINT transaction_sources_source_check
    CHECK (source IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin', 'receipt'));

-- zorv:down
DELETE FROM transaction_sources WHERE source = 'receipt';
ALTER TABLE transaction_sources DROP CONSTRAINT transaction_sources_source_check;
ALTER TABLE transaction_sources ADD CONSTRAINT transaction_sources_source_check
    CHECK (source IN ('manual', 'csv', 'ofx', 'pdf', 'simplefin'));
DROP TABLE IF EXISTS receipt_line_items;
DROP TABLE IF EXISTS receipt_images;
DROP TABLE IF EXISTS receipts;
