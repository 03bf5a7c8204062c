-- A payee matches a rule when it contains the rule's pattern, compared
-- without regard to case (ILIKE; the pattern is not escaped). The payee key of
-- a transaction is its payee without leading and trailing spaces, lower-cased.

-- name: UpdateEnvelopeAssignmentRule :one
UPDATE envelope_assignment_rules
SET pattern = :pattern,
    envelope_id = :envelope_id,
    updated_at = now(),
    version = version + 1
WHERE id = :id AND book_id = :book_id AND version = :version
RETURNING *;

-- name: MatchEnvelopeAssignmentRules :many
-- MatchEnvelopeAssignmentRuleBatch for a list of payees in one statement: a
-- row for each payee a rule matches, with its place in the list (from 1).
SELECT p.i AS place, r.envelope_id
FROM unnest(:payees::text[]) WITH ORDINALITY AS p(payee, i)
CROSS JOIN LATERAL (
  SELECT envelope_id
  FROM envelope_assignment_rules
  WHERE book_id = :book_id
    AND p.payee ILIKE '%' || pattern || '%'
  ORDER BY length(pattern) DESC, created_at, id
  LIMIT 1) r;

-- name: ListEnvelopeAssignmentRules :many
SELECT r.id, r.book_id, r.pattern, r.envelope_id, r.created_at, r.updated_at, r.version,
       e.name AS envelope_name
FROM envelope_assignment_rules r
JOIN envelopes e ON e.id = r.envelope_id
WHERE r.book_id = :book_id
ORDER BY length(r.pattern) DESC, r.created_at, r.id;

-- name: MatchEnvelopeAssignmentRuleBatch :batchone
-- The envelope of the winning rule for each payee, the payees sent together.
SELECT envelope_id
FROM envelope_assignment_rules
WHERE book_id = :book_id
  AND :column2::text ILIKE '%' || pattern || '%'
ORDER BY length(pattern) DESC, created_at, id
LIMIT 1;

-- name: ListEnvelopeAssignmentSuggestions :many
SELECT lower(btrim(t.payee)) AS payee_key,
       (array_agg(t.payee ORDER BY t.date DESC, t.created_at DESC))[1] AS sample_payee,
       tea.envelope_id,
       count(*) AS occurrences
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE t.book_id = :book_id
  AND tea.envelope_id IS NOT NULL
  AND NOT EXISTS (
      SELECT 1 FROM envelope_assignment_rules r
      WHERE r.book_id = :book_id AND t.payee ILIKE '%' || r.pattern || '%')
  AND NOT EXISTS (
      SELECT 1 FROM envelope_assignment_rule_dismissals d
      WHERE d.book_id = :book_id
        AND d.payee_key = lower(btrim(t.payee))
        AND d.envelope_id = tea.envelope_id)
GROUP BY lower(btrim(t.payee)), tea.envelope_id
HAVING count(*) >= 3
ORDER BY occurrences DESC, payee_key, tea.envelope_id;

-- name: GetEnvelopeAssignmentSuggestionForPayee :one
SELECT lower(btrim(t.payee)) AS payee_key,
       (array_agg(t.payee ORDER BY t.date DESC, t.created_at DESC))[1] AS sample_payee,
       tea.envelope_id,
       count(*) AS occurrences
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE t.book_id = :book_id
  AND tea.envelope_id IS NOT NULL
  AND lower(btrim(t.payee)) = lower(btrim(:btrim::text))
  AND NOT EXISTS (
      SELECT 1 FROM envelope_assignment_rules r
      WHERE r.book_id = :book_id AND t.payee ILIKE '%' || r.pattern || '%')
  AND NOT EXISTS (
      SELECT 1 FROM envelope_assignment_rule_dismissals d
      WHERE d.book_id = :book_id
        AND d.payee_key = lower(btrim(t.payee))
        AND d.envelope_id = tea.envelope_id)
GROUP BY lower(btrim(t.payee)), tea.envelope_id
HAVING count(*) >= 3
ORDER BY occurrences DESC, tea.envelope_id
LIMIT 1;

-- name: DeleteEnvelopeAssignmentRuleDismissalsMatchingPattern :exec
DELETE FROM envelope_assignment_rule_dismissals
WHERE book_id = :book_id
  AND payee_key ILIKE '%' || :column2::text || '%';
