-- +goose Up
CREATE TABLE execution_exchange_listener (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  installation_id text NOT NULL,
  endpoint text NOT NULL,
  enabled boolean NOT NULL DEFAULT false,
  updated_by uuid NOT NULL REFERENCES local_users (id),
  updated_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE execution_exchange_listener;
