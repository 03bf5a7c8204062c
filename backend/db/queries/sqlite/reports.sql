-- name: ListAccountActivityByPeriod :many
-- Money in and out per month and account; transfer legs move money between
-- the book's own accounts and count as neither. Sums saturate at the ends
-- of the 64-bit range instead of failing.
SELECT CAST(strftime('%Y-%m-01', t.date) AS TEXT) AS period,
       a.id AS account_id,
       a.name AS account_name,
       a.institution,
       CAST(TOTAL(t.amount_cents) FILTER (WHERE t.amount_cents > 0) AS INTEGER) AS income_cents,
       CAST(TOTAL(-t.amount_cents) FILTER (WHERE t.amount_cents < 0) AS INTEGER) AS expense_cents
FROM transactions t
JOIN accounts a ON a.id = t.account_id
WHERE t.book_id = :book_id
  AND t.transfer_group_id IS NULL
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1, a.id, a.name, a.institution
ORDER BY 1, a.name;

-- name: ListEnvelopeActivityByBucket :many
-- Every split of the book (unassigned splits and transfer legs included),
-- per bucket of the date; a week starts on the Monday on or before the day.
-- Sums saturate at the ends of the 64-bit range instead of failing.
WITH bucketed AS (
  SELECT CASE :bucket
           WHEN 'day' THEN t.date
           WHEN 'week' THEN date(t.date, '-' || ((CAST(strftime('%w', t.date) AS INTEGER) + 6) % 7) || ' days')
           WHEN 'month' THEN strftime('%Y-%m-01', t.date)
           WHEN 'year' THEN strftime('%Y-01-01', t.date)
         END AS period,
         tea.amount_cents
  FROM transaction_envelope_allocations tea
  JOIN transactions t ON t.id = tea.transaction_id
  WHERE t.book_id = :book_id
    AND t.date >= :date AND t.date <= :date_2
)
SELECT CAST(period AS TEXT) AS period,
       CAST(TOTAL(amount_cents) FILTER (WHERE amount_cents > 0) AS INTEGER) AS income_cents,
       CAST(TOTAL(-amount_cents) FILTER (WHERE amount_cents < 0) AS INTEGER) AS expense_cents
FROM bucketed
GROUP BY period
ORDER BY period;

-- name: ListEnvelopesActivityByBucket :many
-- The splits of the given envelopes together (each counted once, however
-- often it is named), per bucket of the date, in one statement however many
-- envelopes a chart shows. Buckets and sums as above.
WITH bucketed AS (
  SELECT CASE :bucket
           WHEN 'day' THEN t.date
           WHEN 'week' THEN date(t.date, '-' || ((CAST(strftime('%w', t.date) AS INTEGER) + 6) % 7) || ' days')
           WHEN 'month' THEN strftime('%Y-%m-01', t.date)
           WHEN 'year' THEN strftime('%Y-01-01', t.date)
         END AS period,
         tea.amount_cents
  FROM transaction_envelope_allocations tea
  JOIN transactions t ON t.id = tea.transaction_id
  WHERE tea.envelope_id IN (:envelope_ids)
    AND t.book_id = :book_id
    AND t.date >= :date AND t.date <= :date_2
)
SELECT CAST(period AS TEXT) AS period,
       CAST(TOTAL(amount_cents) FILTER (WHERE amount_cents > 0) AS INTEGER) AS income_cents,
       CAST(TOTAL(-amount_cents) FILTER (WHERE amount_cents < 0) AS INTEGER) AS expense_cents
FROM bucketed
GROUP BY period
ORDER BY period;

-- name: ListEnvelopeActivityByPeriod :many
-- Splits per month and envelope; splits without an envelope drop out. Sums
-- saturate at the ends of the 64-bit range instead of failing.
SELECT CAST(strftime('%Y-%m-01', t.date) AS TEXT) AS period,
       e.id AS envelope_id,
       e.name AS envelope_name,
       s.id AS stack_id,
       s.name AS stack_name,
       CAST(TOTAL(tea.amount_cents) FILTER (WHERE tea.amount_cents > 0) AS INTEGER) AS income_cents,
       CAST(TOTAL(-tea.amount_cents) FILTER (WHERE tea.amount_cents < 0) AS INTEGER) AS expense_cents
FROM transaction_envelope_allocations tea
JOIN transactions t ON t.id = tea.transaction_id
JOIN envelopes e ON e.id = tea.envelope_id
LEFT JOIN stacks s ON s.id = e.stack_id
WHERE t.book_id = :book_id
  AND t.date >= :date AND t.date <= :date_2
GROUP BY 1, e.id, e.name, s.id, s.name
ORDER BY 1, e.name;
