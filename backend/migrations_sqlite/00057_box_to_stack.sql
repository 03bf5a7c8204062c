-- Twin of the PostgreSQL script 00056_box_to_stack.
-- Boxes are called stacks. Renaming the table rewrites the envelopes'
-- reference; indexes cannot be renamed, so those named after boxes are made
-- again.

-- zorv:up
PRAGMA legacy_alter_table = OFF;

ALTER TABLE boxes RENAME TO stacks;
ALTER TABLE envelopes RENAME COLUMN box_id TO stack_id;

DROP INDEX idx_boxes_book_id;
DROP INDEX idx_boxes_book_lower_name;
DROP INDEX idx_boxes_book_system_kind;
DROP INDEX idx_envelopes_box_id;

CREATE INDEX idx_stacks_book_id ON stacks (book_id);
CREATE UNIQUE INDEX idx_stacks_book_lower_name ON stacks (book_id, lower(name));
CREATE UNIQUE INDEX idx_stacks_book_system_kind ON stacks (book_id, system_kind) WHERE system_kind IS NOT NULL;
CREATE INDEX idx_envelopes_stack_id ON envelopes (stack_id);

-- zorv:down
PRAGMA legacy_alter_table = OFF;
DROP INDEX IF EXISTS idx_stacks_book_id;
DROP INDEX IF EXISTS idx_stacks_book_lower_name;
DROP INDEX IF EXISTS idx_stacks_book_system_kind;
DROP INDEX IF EXISTS idx_envelopes_stack_id;
ALTER TABLE envelopes RENAME COLUMN stack_id TO box_id;
ALTER TABLE stacks RENAME TO boxes;
CREATE INDEX idx_boxes_book_id ON boxes (book_id);
CREATE UNIQUE INDEX idx_boxes_book_lower_name ON boxes (book_id, lower(name));
CREATE UNIQUE INDEX idx_boxes_book_system_kind ON boxes (book_id, system_kind) WHERE system_kind IS NOT NULL;
CREATE INDEX idx_envelopes_box_id ON envelopes (box_id);
