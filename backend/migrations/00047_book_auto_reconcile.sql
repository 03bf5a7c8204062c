-- Whether accepting an imported statement that agrees with its closing
-- balance also reconciles it: a setting of the book, because reconciling
-- settles transactions for everyone who uses the book.

-- zorv:up
ALTER TABLE books ADD COLUMN auto_reconcile_imports boolean NOT NULL DEFAULT true;

-- zorv:down
ALTER TABLE books DROP COLUMN IF EXISTS auto_reconcile_imports;
