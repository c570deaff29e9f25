-- +goose Up
CREATE TABLE line_gateway_ack_attempts (
  id uuid PRIMARY KEY,
  line_gateway_import_id uuid NOT NULL REFERENCES line_gateway_imports (id) ON DELETE RESTRICT,
  source_hash text NOT NULL CHECK (source_hash ~ '^sha256:[0-9A-F]{64}$'),
  idempotency_key text NOT NULL UNIQUE CHECK (idempotency_key ~ '^[!-~]{1,128}$'),
  created_at timestamptz NOT NULL,
  acked_at timestamptz CHECK (acked_at IS NULL OR acked_at >= created_at),
  last_error_code text CHECK (last_error_code IS NULL OR last_error_code ~ '^[!-~]{1,128}$'),
  CONSTRAINT line_gateway_ack_attempts_import_source_hash_key
    UNIQUE (line_gateway_import_id, source_hash)
);

-- +goose Down
DROP TABLE line_gateway_ack_attempts;
