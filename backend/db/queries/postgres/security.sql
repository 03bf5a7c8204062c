-- name: UpsertFactor :one
INSERT INTO user_second_factors (id, user_id, kind, secret)
VALUES (:id, :user_id, :kind, :secret)
ON CONFLICT (user_id, kind) DO UPDATE
SET secret = EXCLUDED.secret, last_step = NULL, created_at = now()
RETURNING id, user_id, kind, secret, last_step, created_at;

-- name: SetEnrolFactorPrompt :exec
UPDATE users
SET enrol_factor_prompt = :enrol_factor_prompt, updated_at = now()
WHERE id = :id;
