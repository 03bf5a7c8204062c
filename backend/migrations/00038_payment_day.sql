-- A second reminder day: the day of the month a payment is due.

-- zorv:up
ALTER TABLE accounts ADD COLUMN payment_day integer CHECK (payment_day BETWEEN 1 AND 31);

-- zorv:down
ALTER TABLE accounts DROP COLUMN IF EXISTS payment_day;
