-- Institution icons, keyed by book and name so that a row lines up with the
-- free-text institution of accounts. Names compare exactly.

-- zorv:up
CREATE TABLE institutions (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
    name text NOT NULL,
    website_url text,
    favicon_fetched_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (book_id, name)
);

CREATE TABLE institution_favicons (
    institution_id uuid PRIMARY KEY REFERENCES institutions(id) ON DELETE CASCADE,
    content_type text NOT NULL,
    data bytea NOT NULL,
    fetched_at timestamptz NOT NULL DEFAULT now()
);

-- zorv:down
DROP TABLE IF EXISTS institution_favicons;
DROP TABLE IF EXISTS institutions;
