-- A small schema for the database layer's own tests.
-- zorv:up
CREATE TABLE books (
  id uuid PRIMARY KEY,
  name text NOT NULL UNIQUE,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE items (
  id uuid PRIMARY KEY,
  book_id uuid NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  name text NOT NULL,
  amount_cents bigint NOT NULL CHECK (amount_cents <> 0),
  version integer NOT NULL DEFAULT 1,
  note text,
  due_date date,
  paid_at timestamptz,
  done boolean NOT NULL DEFAULT false,
  flag boolean,
  position integer,
  picture bytea,
  ref_id uuid,
  ratio double precision,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_items_book_id ON items (book_id);

-- zorv:down
DROP TABLE items;
DROP TABLE books;
