-- Boxes are called stacks. Constraint names depend on a database's history,
-- so they are found in the catalogue and only those present are renamed.

-- zorv:up
ALTER TABLE boxes RENAME TO stacks;
ALTER TABLE envelopes RENAME COLUMN box_id TO stack_id;

ALTER INDEX IF EXISTS idx_boxes_book_id RENAME TO idx_stacks_book_id;
ALTER INDEX IF EXISTS idx_boxes_book_lower_name RENAME TO idx_stacks_book_lower_name;
ALTER INDEX IF EXISTS idx_boxes_book_system_kind RENAME TO idx_stacks_book_system_kind;
ALTER INDEX IF EXISTS idx_envelopes_box_id RENAME TO idx_envelopes_stack_id;

-- zorv:block-begin
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'stacks'::regclass AND conname LIKE 'boxes\_%'
    LOOP
        EXECUTE format('ALTER TABLE stacks RENAME CONSTRAINT %I TO %I',
                       c.conname, 'stacks_' || substr(c.conname, length('boxes_') + 1));
    END LOOP;
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'envelopes'::regclass AND conname LIKE 'envelopes\_box\_id\_%'
    LOOP
        EXECUTE format('ALTER TABLE envelopes RENAME CONSTRAINT %I TO %I',
                       c.conname, 'envelopes_stack_id_' || substr(c.conname, length('envelopes_box_id_') + 1));
    END LOOP;
END
$$;
-- zorv:block-end

-- zorv:down
ALTER TABLE envelopes RENAME COLUMN stack_id TO box_id;
ALTER TABLE stacks RENAME TO boxes;
