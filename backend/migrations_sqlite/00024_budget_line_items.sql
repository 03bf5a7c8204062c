-- Twin of the PostgreSQL script 00024_budget_line_items, with what its twins
-- 00025 and 00026 add folded in: SQLite cannot replace a constraint, so the
-- table is made with the final amount check (non-zero: income lines are
-- positive, expense lines negative) and with sort_order already in place.

-- zorv:up
CREATE TABLE budget_line_items (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    name TEXT,
    amount_cents INTEGER NOT NULL CHECK (amount_cents <> 0),
    period_value INTEGER NOT NULL CHECK (period_value > 0),
    period_unit TEXT NOT NULL CHECK (period_unit IN ('day', 'week', 'month', 'year', 'week_of_month')),
    fill_value INTEGER CHECK (fill_value > 0),
    fill_unit TEXT CHECK (fill_unit IN ('day', 'week', 'month', 'year', 'week_of_month')),
    start_date TEXT NOT NULL,
    end_date TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    CHECK (end_date IS NULL OR end_date >= start_date)
);
CREATE INDEX idx_budget_line_items_household_id ON budget_line_items (household_id);
CREATE INDEX idx_budget_line_items_envelope_id ON budget_line_items (envelope_id);

-- zorv:down
DROP TABLE IF EXISTS budget_line_items;
