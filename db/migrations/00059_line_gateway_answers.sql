-- +goose Up
ALTER TABLE line_gateway_imports
  ADD COLUMN answer_candidate_source_hash text
    CONSTRAINT line_gateway_imports_answer_candidate_source_hash_check
      CHECK (answer_candidate_source_hash IS NULL
        OR answer_candidate_source_hash ~ '^sha256:[0-9A-F]{64}$'),
  ADD COLUMN answer_eligible_at timestamptz,
  ADD COLUMN answer_customer_ref text
    CONSTRAINT line_gateway_imports_answer_customer_ref_check
      CHECK (answer_customer_ref IS NULL OR char_length(answer_customer_ref) <= 256),
  ADD COLUMN answer_customer_ref_captured boolean NOT NULL DEFAULT false,
  ADD COLUMN answer_supported boolean NOT NULL DEFAULT false;

CREATE TABLE line_gateway_answer_outbox (
  id uuid PRIMARY KEY,
  line_gateway_import_id uuid NOT NULL REFERENCES line_gateway_imports (id) ON DELETE RESTRICT,
  gateway_rfq_id uuid NOT NULL,
  -- Upper-case hexadecimal, exactly as the gateway sends it.
  source_hash text NOT NULL CHECK (source_hash ~ '^sha256:[0-9A-F]{64}$'),
  local_inquiry_todo_id uuid NOT NULL REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  answer_revision integer NOT NULL CHECK (answer_revision > 0),
  input_document jsonb NOT NULL CHECK (jsonb_typeof(input_document) = 'object'),
  decision text CHECK (decision IS NULL OR decision IN ('CONFIRM', 'FOLLOW_UP')),
  confirmed_points jsonb NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(confirmed_points) = 'array'),
  missing_information jsonb NOT NULL DEFAULT '[]'::jsonb
    CHECK (jsonb_typeof(missing_information) = 'array'),
  message text CHECK (message IS NULL OR char_length(message) BETWEEN 1 AND 500),
  idempotency_key text NOT NULL UNIQUE CHECK (idempotency_key ~ '^[!-~]{1,128}$'),
  status text NOT NULL DEFAULT 'AI_PENDING',
  created_at timestamptz NOT NULL,
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 5),
  next_attempt_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  lease_token uuid,
  lease_until timestamptz,
  last_error_code text CHECK (last_error_code IS NULL OR last_error_code ~ '^[!-~]{1,128}$'),
  reported_at timestamptz,
  CONSTRAINT line_gateway_answer_outbox_status_check CHECK (status IN (
    'AI_PENDING', 'AI_IN_FLIGHT', 'SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED', 'FAILED')),
  -- A row is in flight exactly while a worker holds its lease.
  CONSTRAINT line_gateway_answer_outbox_lease_check CHECK (
    (status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT')) = (lease_token IS NOT NULL AND lease_until IS NOT NULL)
    AND ((lease_token IS NULL) = (lease_until IS NULL))),
  CONSTRAINT line_gateway_answer_outbox_delivery_check CHECK (
    status NOT IN ('SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED')
    OR (decision IS NOT NULL AND message IS NOT NULL)),
  CONSTRAINT line_gateway_answer_outbox_reported_check
    CHECK (status <> 'DELIVERED' OR reported_at IS NOT NULL),
  CONSTRAINT line_gateway_answer_outbox_import_source_hash_key
    UNIQUE (line_gateway_import_id, source_hash)
);

CREATE INDEX line_gateway_answer_outbox_due_idx
  ON line_gateway_answer_outbox (next_attempt_at, id) WHERE status IN ('AI_PENDING', 'SEND_PENDING');

-- +goose Down
DROP TABLE line_gateway_answer_outbox;
ALTER TABLE line_gateway_imports DROP COLUMN answer_supported,
  DROP COLUMN answer_customer_ref_captured, DROP COLUMN answer_customer_ref,
  DROP COLUMN answer_eligible_at, DROP COLUMN answer_candidate_source_hash;
