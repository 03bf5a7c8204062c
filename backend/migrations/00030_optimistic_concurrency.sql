-- Books are shared, so a later write must not silently win over an earlier
-- one. An integer version is the concurrency token (SQLite keeps times to the
-- millisecond only, and not every table stamps updated_at); last_modified_by
-- names the member to report when a write is refused.

-- zorv:up
ALTER TABLE transactions
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE accounts
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE envelopes
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE boxes
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE budget_line_items
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL;
ALTER TABLE reconciliations
    ADD COLUMN version integer NOT NULL DEFAULT 1,
    ADD COLUMN last_modified_by uuid REFERENCES users(id) ON DELETE SET NULL,
    ADD COLUMN updated_at timestamptz NOT NULL DEFAULT now();
ALTER TABLE csv_import_profiles ADD COLUMN version integer NOT NULL DEFAULT 1;
ALTER TABLE pdf_import_profiles ADD COLUMN version integer NOT NULL DEFAULT 1;
ALTER TABLE envelope_assignment_rules ADD COLUMN version integer NOT NULL DEFAULT 1;

-- zorv:down
ALTER TABLE envelope_assignment_rules DROP COLUMN IF EXISTS version;
ALTER TABLE pdf_import_profiles DROP COLUMN IF EXISTS version;
ALTER TABLE csv_import_profiles DROP COLUMN IF EXISTS version;
ALTER TABLE reconciliations DROP COLUMN IF EXISTS updated_at, DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
ALTER TABLE budget_line_items DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
ALTER TABLE boxes DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
ALTER TABLE envelopes DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
ALTER TABLE accounts DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
ALTER TABLE transactions DROP COLUMN IF EXISTS last_modified_by, DROP COLUMN IF EXISTS version;
