-- name: ClaimWriteKey :execrows
INSERT INTO write_keys (book_id, key, request_digest, created_at)
VALUES (:book_id, :key, :request_digest, :created_at)
ON CONFLICT (book_id, key) DO NOTHING;

-- name: GetWriteKey :one
SELECT request_digest, status, content_type, answer FROM write_keys
WHERE book_id = :book_id AND key = :key;

-- name: AnswerWriteKey :exec
UPDATE write_keys SET status = :status, content_type = :content_type, answer = :answer
WHERE book_id = :book_id AND key = :key;

-- name: PruneWriteKeys :exec
DELETE FROM write_keys
WHERE book_id = :book_id
  AND (created_at < :before
       OR created_at < (SELECT created_at FROM write_keys WHERE book_id = :book_id
                        ORDER BY created_at DESC LIMIT 1 OFFSET :keep));

-- name: SweepWriteKeys :execrows
DELETE FROM write_keys WHERE created_at < :before;
