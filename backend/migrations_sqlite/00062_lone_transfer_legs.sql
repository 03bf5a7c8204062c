-- Twin of the PostgreSQL script 00061_lone_transfer_legs.
-- A transfer leg whose partner was deleted kept its transfer group, so it
-- counted as a transfer nowhere and as ordinary money nowhere either: the
-- transfer scan never offered it again and the account activity left it out.
-- Deleting a leg now takes its partner out of the group; this releases the
-- legs left alone before that.

-- zorv:up
UPDATE transactions
SET transfer_group_id = NULL, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')
WHERE transfer_group_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM transactions o
                  WHERE o.transfer_group_id = transactions.transfer_group_id AND o.id <> transactions.id);

-- zorv:down
