-- name: ListAccountActivityByPeriod :many
-- Money in and out per month and account; transfer legs move money between
-- the book's own accounts and count as neither. Sums saturate at the ends
-- of the 64-bit range instead of failing.
SELECT date_trunc('month', t.date::timestamp)::date AS period,
       a.id AS account_id,
       a.name AS account_name,
       a.institution,
       LEAST(GREATEST(COALESCE(SUM(t.amount_cents) FILTER (WHERE t.amount_cents > 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS income_cents,
       LEAST(GREATEST(-COALESCE(SUM(t.amount_cents) FILTER (WHERE t.amount_cents < 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS expense_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
  AND t.transfer_group_id IS NULL
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1, a.id, a.name, a.institution
ORDER BY 1, a.name;

-- name: ListEnvelopeActivityByBucket :many
-- Every split of the book (unassigned splits and transfer legs included),
-- per bucket of the date. Sums saturate at the ends of the 64-bit range
-- instead of failing.
SELECT date_trunc(:bucket::text, t.date::timestamp)::date AS period,
       LEAST(GREATEST(COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents > 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS income_cents,
       LEAST(GREATEST(-COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents < 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS expense_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE t.book_id = :book_id
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1
ORDER BY 1;

-- name: ListEnvelopesActivityByBucket :many
-- The splits of the given envelopes together (each counted once, however
-- often it is named), per bucket of the date, in one statement however many
-- envelopes a chart shows. Sums saturate as above.
SELECT date_trunc(:bucket::text, t.date::timestamp)::date AS period,
       LEAST(GREATEST(COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents > 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS income_cents,
       LEAST(GREATEST(-COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents < 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS expense_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
WHERE tea.envelope_id = ANY(:envelope_ids::uuid[])
  AND t.book_id = :book_id
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1
ORDER BY 1;

-- name: ListEnvelopeActivityByPeriod :many
-- Splits per month and envelope; splits without an envelope drop out. Sums
-- saturate at the ends of the 64-bit range instead of failing.
SELECT date_trunc('month', t.date::timestamp)::date AS period,
       e.id AS envelope_id,
       e.name AS envelope_name,
       s.id AS stack_id,
       s.name AS stack_name,
       LEAST(GREATEST(COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents > 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS income_cents,
       LEAST(GREATEST(-COALESCE(SUM(tea.amount_cents) FILTER (WHERE tea.amount_cents < 0), 0), -9223372036854775808), 9223372036854775807)::bigint AS expense_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
JOIN envelopes e ON e.id = tea.envelope_id
LEFT JOIN stacks s ON s.id = e.stack_id
WHERE t.book_id = :book_id
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1, e.id, e.name, s.id, s.name
ORDER BY 1, e.name;
