-- +goose Up
CREATE TABLE line_gateway_result_outbox (
  id uuid PRIMARY KEY,
  line_gateway_import_id uuid NOT NULL REFERENCES line_gateway_imports (id) ON DELETE RESTRICT,
  gateway_rfq_id uuid NOT NULL,
  source_hash text NOT NULL CHECK (source_hash ~ '^sha256:[0-9A-F]{64}$'),
  local_inquiry_todo_id uuid NOT NULL REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  result_revision integer NOT NULL CHECK (result_revision > 0),
  state text NOT NULL CHECK (state = 'QUOTE_READY'),
  quote_number text NOT NULL CHECK (btrim(quote_number) <> ''),
  notification_intent text NOT NULL
    CHECK (notification_intent IN ('NONE', 'MANUAL', 'EMAIL', 'LINE_PUSH')),
  idempotency_key text NOT NULL UNIQUE CHECK (idempotency_key ~ '^[!-~]{1,128}$'),
  status text NOT NULL DEFAULT 'PENDING' CONSTRAINT line_gateway_result_outbox_status_check
    CHECK (status IN ('PENDING', 'DELIVERED', 'FAILED')),
  created_at timestamptz NOT NULL,
  CONSTRAINT line_gateway_result_outbox_import_revision_key
    UNIQUE (line_gateway_import_id, result_revision)
);

-- +goose Down
DROP TABLE line_gateway_result_outbox;
