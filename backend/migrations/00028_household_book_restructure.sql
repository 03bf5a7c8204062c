-- The old "households" table has always held one set of financial records:
-- it becomes "books". A new "households" table is the group of people who
-- share finances, and a book belongs to exactly one household. Access to a
-- book becomes the single test books.household_id = the caller's household.

-- zorv:up
ALTER TABLE households RENAME TO books;

-- Constraint names follow the table (books_pkey), looked up in the catalogue.
-- zorv:block-begin
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT conname FROM pg_constraint
        WHERE conrelid = 'books'::regclass AND conname LIKE 'households\_%'
    LOOP
        EXECUTE format('ALTER TABLE books RENAME CONSTRAINT %I TO %I',
                       c.conname, 'books_' || substr(c.conname, length('households_') + 1));
    END LOOP;
END
$$;
-- zorv:block-end

CREATE TABLE households (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
);

ALTER TABLE books ADD COLUMN household_id uuid REFERENCES households(id) ON DELETE CASCADE;

-- The users' reference still points at the renamed table, whose rows are
-- books; it is dropped before any book is deleted below, so that removing a
-- book can never take a user with it, and re-created at the new households.
-- zorv:block-begin
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN
        SELECT con.conname FROM pg_constraint con
        JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1]
        WHERE con.conrelid = 'users'::regclass AND con.contype = 'f'
          AND array_length(con.conkey, 1) = 1 AND a.attname = 'household_id'
    LOOP
        EXECUTE format('ALTER TABLE users DROP CONSTRAINT %I', c.conname);
    END LOOP;
END
$$;
-- zorv:block-end

-- One household per user, named after the part of the address before the
-- first "@" (the whole address when it has none).
CREATE TEMPORARY TABLE restructure_user_households (
    user_id uuid PRIMARY KEY,
    household_id uuid NOT NULL
) ON COMMIT DROP;

INSERT INTO restructure_user_households (user_id, household_id)
SELECT id, gen_random_uuid() FROM users;

INSERT INTO households (id, name, created_at)
SELECT uh.household_id, split_part(u.email, '@', 1) || '''s household', u.created_at
FROM users u
JOIN restructure_user_households uh ON uh.user_id = u.id
ORDER BY u.created_at, u.id;

-- A book belongs to the household of its earliest member.
UPDATE books b
SET household_id = uh.household_id
FROM (
    SELECT DISTINCT ON (m.household_id) m.household_id AS book_id, m.user_id
    FROM book_memberships m
    ORDER BY m.household_id, m.created_at, m.user_id
) first_member
JOIN restructure_user_households uh ON uh.user_id = first_member.user_id
WHERE b.id = first_member.book_id;

-- Books that no membership names were emptied by an earlier book deletion
-- that could not remove the row itself; their remaining content goes with
-- them through the cascades.
DELETE FROM books WHERE household_id IS NULL;

ALTER TABLE books ALTER COLUMN household_id SET NOT NULL;
CREATE INDEX idx_books_household_id ON books (household_id);

UPDATE users u
SET household_id = uh.household_id
FROM restructure_user_households uh
WHERE uh.user_id = u.id;

ALTER TABLE users
    ADD CONSTRAINT users_household_id_fkey
    FOREIGN KEY (household_id) REFERENCES households(id) ON DELETE CASCADE;

ALTER TABLE sessions RENAME COLUMN active_household_id TO active_book_id;

DROP TABLE book_memberships;

-- Book-scoped tables: household_id becomes book_id, with indexes, unique
-- keys and foreign keys renamed to match.
-- zorv:block-begin
DO $$
DECLARE
    t text;
    c record;
    wanted text;
BEGIN
    FOREACH t IN ARRAY ARRAY[
        'boxes', 'envelopes', 'accounts', 'reconciliations', 'transactions',
        'envelope_allocations', 'envelope_transfers', 'import_batches',
        'csv_import_profiles', 'pdf_import_profiles', 'account_import_signatures',
        'budget_line_items', 'envelope_assignment_rules', 'envelope_assignment_rule_dismissals']
    LOOP
        EXECUTE format('ALTER TABLE %I RENAME COLUMN household_id TO book_id', t);

        -- Unique keys are made again so that they carry the names generated
        -- for their new columns.
        FOR c IN
            SELECT con.conname,
                   (SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY k.ord)
                    FROM unnest(con.conkey) WITH ORDINALITY AS k(attnum, ord)
                    JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum) AS cols
            FROM pg_constraint con
            WHERE con.conrelid = t::regclass AND con.contype = 'u'
              AND con.conname LIKE '%household%'
        LOOP
            EXECUTE format('ALTER TABLE %I DROP CONSTRAINT %I', t, c.conname);
            EXECUTE format('ALTER TABLE %I ADD UNIQUE (%s)', t, c.cols);
        END LOOP;

        FOR c IN
            SELECT i.relname
            FROM pg_index x
            JOIN pg_class i ON i.oid = x.indexrelid
            WHERE x.indrelid = t::regclass AND i.relname LIKE '%household%'
              AND NOT EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conindid = x.indexrelid)
        LOOP
            EXECUTE format('ALTER INDEX %I RENAME TO %I', c.relname, replace(c.relname, 'household', 'book'));
        END LOOP;

        wanted := t || '_book_id_fkey';
        FOR c IN
            SELECT con.conname FROM pg_constraint con
            JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1]
            WHERE con.conrelid = t::regclass AND con.contype = 'f'
              AND array_length(con.conkey, 1) = 1 AND a.attname = 'book_id'
              AND con.conname <> wanted
        LOOP
            EXECUTE format('ALTER TABLE %I RENAME CONSTRAINT %I TO %I', t, c.conname, wanted);
        END LOOP;
    END LOOP;

    FOR c IN
        SELECT con.conname FROM pg_constraint con
        JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = con.conkey[1]
        WHERE con.conrelid = 'sessions'::regclass AND con.contype = 'f'
          AND array_length(con.conkey, 1) = 1 AND a.attname = 'active_book_id'
          AND con.conname <> 'sessions_active_book_id_fkey'
    LOOP
        EXECUTE format('ALTER TABLE sessions RENAME CONSTRAINT %I TO %I', c.conname, 'sessions_active_book_id_fkey');
    END LOOP;
END
$$;
-- zorv:block-end

-- Roles and statuses: the earliest user becomes the administrator.
ALTER TABLE users
    ADD COLUMN role text NOT NULL DEFAULT 'user' CHECK (role IN ('admin', 'user')),
    ADD COLUMN status text NOT NULL DEFAULT 'active' CHECK (status IN ('pending', 'active'));

UPDATE users SET role = 'admin'
WHERE id = (SELECT id FROM users ORDER BY created_at, id LIMIT 1);

-- zorv:down
-- Splitting books back into one household each cannot restore the removed
-- memberships or orphaned books; nothing is reversed.
SELECT 1;
