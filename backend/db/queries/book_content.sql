-- A book's content, table by table, for deleting it whole (the book row stays).

-- name: DeleteBookContentTransactions :exec
DELETE FROM transactions WHERE book_id = :book_id;

-- name: DeleteBookContentReconciliations :exec
DELETE FROM reconciliations WHERE book_id = :book_id;

-- name: DeleteBookContentImportBatches :exec
DELETE FROM import_batches WHERE book_id = :book_id;

-- name: DeleteBookContentCsvImportProfiles :exec
DELETE FROM csv_import_profiles WHERE book_id = :book_id;

-- name: DeleteBookContentPdfImportProfiles :exec
DELETE FROM pdf_import_profiles WHERE book_id = :book_id;

-- name: DeleteBookContentAccountImportSignatures :exec
DELETE FROM account_import_signatures WHERE book_id = :book_id;

-- name: DeleteBookContentEnvelopeAllocations :exec
DELETE FROM envelope_allocations WHERE book_id = :book_id;

-- name: DeleteBookContentEnvelopeTransfers :exec
DELETE FROM envelope_transfers WHERE book_id = :book_id;

-- name: DeleteBookContentBudgetLineItems :exec
DELETE FROM budget_line_items WHERE book_id = :book_id;

-- name: DeleteBookContentEnvelopeAssignmentRules :exec
DELETE FROM envelope_assignment_rules WHERE book_id = :book_id;

-- name: DeleteBookContentEnvelopeAssignmentRuleDismissals :exec
DELETE FROM envelope_assignment_rule_dismissals WHERE book_id = :book_id;

-- name: DeleteBookContentEnvelopes :exec
DELETE FROM envelopes WHERE book_id = :book_id;

-- name: DeleteBookContentStacks :exec
DELETE FROM stacks WHERE book_id = :book_id;

-- name: DeleteBookContentAccounts :exec
DELETE FROM accounts WHERE book_id = :book_id;
