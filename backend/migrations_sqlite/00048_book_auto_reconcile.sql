-- Twin of the PostgreSQL script 00047_book_auto_reconcile.
-- Whether an import that agrees with its statement also reconciles it: on the
-- book, because reconciling marks transactions settled for everyone who uses
-- the book.

-- zorv:up
ALTER TABLE books ADD COLUMN auto_reconcile_imports BOOLEAN NOT NULL DEFAULT 1;

-- zorv:down
ALTER TABLE books DROP COLUMN auto_reconcile_imports;
