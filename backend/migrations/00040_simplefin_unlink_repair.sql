-- A reported account that still says "linked" but lost its book account
-- (the foreign key only cleared the column) is unlinked. The account service
-- now unlinks before it deletes.

-- zorv:up
UPDATE simplefin_accounts
SET link_status = 'unlinked', created_from_sync = false, opening_balance_set = false
WHERE link_status = 'linked' AND account_id IS NULL;

-- zorv:down
SELECT 1;
