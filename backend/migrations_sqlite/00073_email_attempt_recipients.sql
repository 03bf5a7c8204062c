-- Twin of the PostgreSQL script 00071_email_attempt_recipients.
-- The address each reminder digest was sent to, kept with its attempt: a
-- sender may deliver a member's mail elsewhere than the member's own address
-- (the desktop sends it to its mail settings' from-address). Attempts
-- recorded before this have none; theirs is the member's address.

-- zorv:up
ALTER TABLE notification_email_attempts ADD COLUMN recipient_email TEXT;

-- zorv:down
ALTER TABLE notification_email_attempts DROP COLUMN recipient_email;
