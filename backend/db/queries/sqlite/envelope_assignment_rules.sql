-- A payee matches a rule when it contains the rule's pattern: LIKE, which
-- folds only the ASCII letters and has no escape character here. The payee key
-- of a transaction is lower(trim(payee)). Rules created in the same
-- millisecond rank by rowid, that is by insertion.

-- name: UpdateEnvelopeAssignmentRule :one
UPDATE envelope_assignment_rules
SET pattern = :pattern,
    envelope_id = :envelope_id,
    updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now'),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: ListEnvelopeAssignmentRules :many
SELECT r.id, r.book_id, r.pattern, r.envelope_id, r.created_at, r.updated_at, r.version,
       e.name AS envelope_name
FROM envelope_assignment_rules r
JOIN envelopes e ON e.id = r.envelope_id
WHERE r.book_id = :book_id
ORDER BY length(r.pattern) DESC, r.created_at, r.rowid;

-- name: MatchEnvelopeAssignmentRuleBatch :batchone
-- The envelope of the winning rule for each payee, the payees sent together.
SELECT envelope_id
FROM envelope_assignment_rules
WHERE book_id = :book_id
  AND :column2 LIKE '%' || pattern || '%'
ORDER BY length(pattern) DESC, created_at, rowid
LIMIT 1;

-- name: ListEnvelopeAssignmentSuggestions :many
WITH ranked AS (
    SELECT lower(trim(t.payee)) AS payee_key,
           t.payee AS payee,
           tea.envelope_id AS envelope_id,
           ROW_NUMBER() OVER (PARTITION BY lower(trim(t.payee)), tea.envelope_id
                              ORDER BY t.date DESC, t.created_at DESC) AS rn,
           COUNT(*) OVER (PARTITION BY lower(trim(t.payee)), tea.envelope_id) AS occurrences
    FROM transaction_envelope_allocations tea
    JOIN transactions t ON t.id = tea.transaction_id
    WHERE t.book_id = :book_id
      AND tea.envelope_id IS NOT NULL
      AND NOT EXISTS (
          SELECT 1 FROM envelope_assignment_rules r
          WHERE r.book_id = :book_id AND t.payee LIKE '%' || r.pattern || '%')
      AND NOT EXISTS (
          SELECT 1 FROM envelope_assignment_rule_dismissals d
          WHERE d.book_id = :book_id
            AND d.payee_key = lower(trim(t.payee))
            AND d.envelope_id = tea.envelope_id)
)
SELECT payee_key, payee AS sample_payee, envelope_id, occurrences
FROM ranked
WHERE rn = 1 AND occurrences >= 3
ORDER BY occurrences DESC, payee_key, envelope_id;

-- name: GetEnvelopeAssignmentSuggestionForPayee :one
WITH ranked AS (
    SELECT lower(trim(t.payee)) AS payee_key,
           t.payee AS payee,
           tea.envelope_id AS envelope_id,
           ROW_NUMBER() OVER (PARTITION BY tea.envelope_id
                              ORDER BY t.date DESC, t.created_at DESC) AS rn,
           COUNT(*) OVER (PARTITION BY tea.envelope_id) AS occurrences
    FROM transaction_envelope_allocations tea
    JOIN transactions t ON t.id = tea.transaction_id
    WHERE t.book_id = :book_id
      AND tea.envelope_id IS NOT NULL
      AND lower(trim(t.payee)) = lower(trim(:btrim))
      AND NOT EXISTS (
          SELECT 1 FROM envelope_assignment_rules r
          WHERE r.book_id = :book_id AND t.payee LIKE '%' || r.pattern || '%')
      AND NOT EXISTS (
          SELECT 1 FROM envelope_assignment_rule_dismissals d
          WHERE d.book_id = :book_id
            AND d.payee_key = lower(trim(t.payee))
            AND d.envelope_id = tea.envelope_id)
)
SELECT payee_key, payee AS sample_payee, envelope_id, occurrences
FROM ranked
WHERE rn = 1 AND occurrences >= 3
ORDER BY occurrences DESC, envelope_id
LIMIT 1;

-- name: DeleteEnvelopeAssignmentRuleDismissalsMatchingPattern :exec
DELETE FROM envelope_assignment_rule_dismissals
WHERE book_id = :book_id
  AND payee_key LIKE '%' || :column2 || '%';
