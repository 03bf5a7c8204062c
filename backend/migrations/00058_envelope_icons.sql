-- Envelope icons, stored like account icons.

-- zorv:up
CREATE TABLE envelope_favicons (
    envelope_id uuid PRIMARY KEY REFERENCES envelopes(id) ON DELETE CASCADE,
    content_type text NOT NULL,
    data bytea NOT NULL,
    fetched_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE envelopes ADD COLUMN favicon_fetched_at timestamptz;

-- zorv:down
ALTER TABLE envelopes DROP COLUMN IF EXISTS favicon_fetched_at;
DROP TABLE IF EXISTS envelope_favicons;
