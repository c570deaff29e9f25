-- +goose Up
CREATE TABLE execution_work_catalog_deliveries (
  id uuid PRIMARY KEY,
  outbox_id uuid NOT NULL REFERENCES execution_work_catalog_outbox (id),
  attempt_number integer NOT NULL CHECK (attempt_number > 0),
  transport_id uuid NOT NULL UNIQUE,
  header bytea NOT NULL,
  document bytea NOT NULL,
  document_hash text NOT NULL,
  item_count integer NOT NULL CHECK (item_count BETWEEN 1 AND 500),
  status text NOT NULL CHECK (status IN ('PREPARED', 'UNKNOWN', 'RECEIVED')),
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  received_at timestamptz,
  receipt bytea,
  last_endpoint text NOT NULL DEFAULT '',
  last_error text NOT NULL DEFAULT '',
  CONSTRAINT execution_work_catalog_deliveries_outbox_attempt_key UNIQUE (outbox_id, attempt_number),
  CONSTRAINT execution_work_catalog_deliveries_received_check
    CHECK ((status = 'RECEIVED') = (received_at IS NOT NULL AND receipt IS NOT NULL))
);

-- +goose Down
DROP TABLE execution_work_catalog_deliveries;
