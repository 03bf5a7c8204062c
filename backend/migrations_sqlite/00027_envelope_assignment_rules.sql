-- Twin of the PostgreSQL script 00027_envelope_assignment_rules.
-- Payee rules that assign matching transactions to an envelope, and the
-- payee/envelope pairs a member asked never to be suggested again.

-- zorv:up
CREATE TABLE envelope_assignment_rules (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    pattern TEXT NOT NULL,
    envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
CREATE INDEX idx_envelope_assignment_rules_household ON envelope_assignment_rules (household_id);

CREATE TABLE envelope_assignment_rule_dismissals (
    id TEXT NOT NULL PRIMARY KEY,
    household_id TEXT NOT NULL REFERENCES households(id) ON DELETE CASCADE,
    payee_key TEXT NOT NULL,
    envelope_id TEXT NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (household_id, payee_key, envelope_id)
);

-- zorv:down
DROP TABLE IF EXISTS envelope_assignment_rule_dismissals;
DROP TABLE IF EXISTS envelope_assignment_rules;
