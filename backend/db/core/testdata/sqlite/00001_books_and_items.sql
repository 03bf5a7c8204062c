-- A small schema for the database layer's own tests. The columns of items
-- come in another order than on PostgreSQL: rows are read by column name.
-- zorv:up
CREATE TABLE books (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE TABLE items (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
  name TEXT NOT NULL,
  book_id TEXT NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  version INTEGER NOT NULL DEFAULT 1,
  amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
  note TEXT,
  due_date TEXT,
  paid_at TEXT,
  done BOOLEAN NOT NULL DEFAULT 0,
  flag BOOLEAN,
  position INTEGER,
  picture BLOB,
  ref_id TEXT,
  ratio REAL
);
CREATE INDEX idx_items_book_id ON items (book_id);

-- zorv:down
DROP TABLE items;
DROP TABLE books;
