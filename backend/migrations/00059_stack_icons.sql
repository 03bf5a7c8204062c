-- Stack icons, stored like account icons.

-- zorv:up
CREATE TABLE stack_favicons (
    stack_id uuid PRIMARY KEY REFERENCES stacks(id) ON DELETE CASCADE,
    content_type text NOT NULL,
    data bytea NOT NULL,
    fetched_at timestamptz NOT NULL DEFAULT now()
);
ALTER TABLE stacks ADD COLUMN favicon_fetched_at timestamptz;

-- zorv:down
ALTER TABLE stacks DROP COLUMN IF EXISTS favicon_fetched_at;
DROP TABLE IF EXISTS stack_favicons;
