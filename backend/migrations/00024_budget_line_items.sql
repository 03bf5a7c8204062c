-- Planned amounts per envelope over a repeating period.

-- zorv:up
CREATE TABLE budget_line_items (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    name text,
    amount_cents bigint NOT NULL CHECK (amount_cents > 0),
    period_value integer NOT NULL CHECK (period_value > 0),
    period_unit text NOT NULL CHECK (period_unit IN ('day', 'week', 'month', 'year', 'week_of_month')),
    fill_value integer CHECK (fill_value > 0),
    fill_unit text CHECK (fill_unit IN ('day', 'week', 'month', 'year', 'week_of_month')),
    start_date date NOT NULL,
    end_date date,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CHECK (end_date IS NULL OR end_date >= start_date)
);
CREATE INDEX idx_budget_line_items_household_id ON budget_line_items (household_id);
CREATE INDEX idx_budget_line_items_envelope_id ON budget_line_items (envelope_id);

-- zorv:down
DROP TABLE IF EXISTS budget_line_items;
