-- name: InsertPhonePairing :exec
INSERT INTO phone_pairings (id, session_id, device_id, name, created_at)
VALUES (:id, :session_id, :device_id, :name, :created_at);

-- name: GetPhonePairing :one
SELECT p.id, p.name, p.created_at, s.last_seen_at
FROM phone_pairings p JOIN sessions s ON s.id = p.session_id
WHERE p.id = :id;

-- name: ListPhonePairings :many
SELECT p.id, p.name, p.created_at, s.last_seen_at
FROM phone_pairings p JOIN sessions s ON s.id = p.session_id
ORDER BY p.created_at, p.id;

-- name: GetPhonePairingIDBySession :one
SELECT id FROM phone_pairings WHERE session_id = :session_id;

-- name: CountPhonePairings :one
SELECT COUNT(*) FROM phone_pairings;

-- name: RenamePhonePairing :execrows
UPDATE phone_pairings SET name = :name WHERE id = :id;

-- name: DeletePhonePairingSession :execrows
DELETE FROM sessions WHERE id = (SELECT session_id FROM phone_pairings WHERE id = :id);

-- name: DeletePhoneSessionByID :execrows
DELETE FROM sessions WHERE id = :id AND id IN (SELECT session_id FROM phone_pairings);

-- name: DeleteSessionByDeviceID :exec
DELETE FROM sessions WHERE id = (SELECT session_id FROM phone_pairings WHERE device_id = :device_id);

-- name: DeleteAllPhoneSessions :exec
DELETE FROM sessions WHERE id IN (SELECT session_id FROM phone_pairings);

-- name: GetPhoneAccess :one
SELECT phone_access FROM install_settings WHERE id = 1;

-- name: SetPhoneAccess :exec
UPDATE install_settings SET phone_access = :phone_access WHERE id = 1;
