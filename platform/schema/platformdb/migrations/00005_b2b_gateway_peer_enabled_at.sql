-- +goose Up
ALTER TABLE b2b_gateway_peers ADD COLUMN IF NOT EXISTS enabled_at timestamptz;

-- Peers pinned before the gateway reported enrolment times count as enrolled when first seen.
UPDATE b2b_gateway_peers SET enabled_at = first_seen_at WHERE enabled_at IS NULL;

ALTER TABLE b2b_gateway_peers ALTER COLUMN enabled_at SET NOT NULL;

-- +goose Down
ALTER TABLE b2b_gateway_peers DROP COLUMN IF EXISTS enabled_at;
