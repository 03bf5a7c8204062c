-- Twin of the PostgreSQL script 00038_payment_day.
-- A second reminder day: the day of the month a payment is due.

-- zorv:up
ALTER TABLE accounts ADD COLUMN payment_day INTEGER CHECK (payment_day BETWEEN 1 AND 31);

-- zorv:down
ALTER TABLE accounts DROP COLUMN payment_day;
