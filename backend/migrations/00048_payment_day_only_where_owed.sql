-- A payment is due only on credit cards and loans.

-- zorv:up
UPDATE accounts SET payment_day = NULL
WHERE payment_day IS NOT NULL AND type NOT IN ('credit_card', 'loan');

-- zorv:down
SELECT 1;
