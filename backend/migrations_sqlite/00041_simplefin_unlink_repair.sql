-- Twin of the PostgreSQL script 00040_simplefin_unlink_repair.
-- A reported account that still says "linked" but lost its book account is
-- unlinked, with both flags cleared. The account service now unlinks before
-- it deletes.

-- zorv:up
UPDATE simplefin_accounts
SET link_status = 'unlinked', created_from_sync = 0, opening_balance_set = 0
WHERE link_status = 'linked' AND account_id IS NULL;

-- zorv:down
SELECT 1;
