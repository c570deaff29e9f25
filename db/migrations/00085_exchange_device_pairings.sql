-- +goose Up
CREATE TABLE execution_exchange_device_pairings (
  installation_id text PRIMARY KEY,
  organization_id uuid NOT NULL,
  pairing_id uuid NOT NULL UNIQUE,
  user_code text NOT NULL,
  expires_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE execution_exchange_device_pairings;
