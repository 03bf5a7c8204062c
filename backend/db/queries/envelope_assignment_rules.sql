-- Payee rules that send transactions to an envelope, the suggestions of new
-- rules drawn from past splits, and dismissed suggestions.

-- name: CreateEnvelopeAssignmentRule :one
INSERT INTO envelope_assignment_rules (id, book_id, pattern, envelope_id)
VALUES (:id, :book_id, :pattern, :envelope_id)
RETURNING *;

-- name: DeleteEnvelopeAssignmentRule :execrows
DELETE FROM envelope_assignment_rules
WHERE id = :id AND book_id = :book_id AND version = :version;

-- name: GetEnvelopeAssignmentRuleVersion :one
SELECT version, updated_at
FROM envelope_assignment_rules
WHERE id = :id AND book_id = :book_id;

-- name: CreateEnvelopeAssignmentRuleDismissal :exec
INSERT INTO envelope_assignment_rule_dismissals (id, book_id, payee_key, envelope_id)
VALUES (:id, :book_id, :payee_key, :envelope_id)
ON CONFLICT (book_id, payee_key, envelope_id) DO NOTHING;
