-- Payee rules that assign matching transactions to an envelope, and the
-- payee/envelope pairs a member asked never to be suggested again.

-- zorv:up
CREATE TABLE envelope_assignment_rules (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    pattern text NOT NULL,
    envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_envelope_assignment_rules_household ON envelope_assignment_rules (household_id);

CREATE TABLE envelope_assignment_rule_dismissals (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    household_id uuid NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    payee_key text NOT NULL,
    envelope_id uuid NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (household_id, payee_key, envelope_id)
);

-- zorv:down
DROP TABLE IF EXISTS envelope_assignment_rule_dismissals;
DROP TABLE IF EXISTS envelope_assignment_rules;
