-- The books that a restore is filling: hidden from every list and choice
-- until the restore has written everything (the row then goes), and removed
-- at start-up when the server stopped before that.

-- zorv:up
CREATE TABLE book_restores (
    book_id uuid PRIMARY KEY REFERENCES books(id) ON DELETE CASCADE
);

-- zorv:down
DROP TABLE IF EXISTS book_restores;
