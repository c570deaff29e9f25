-- +goose Up
CREATE TABLE execution_report_results_outbox (
  id uuid PRIMARY KEY,
  company_id text NOT NULL,
  source_installation_id text NOT NULL,
  recipient_installation_id text NOT NULL,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  -- Revisions travel as JSON numbers, so they must stay exact in a double.
  case_revision bigint NOT NULL CHECK (case_revision BETWEEN 1 AND 9007199254740991),
  payload bytea NOT NULL,
  payload_hash text NOT NULL,
  created_at timestamptz NOT NULL,
  CONSTRAINT execution_report_results_outbox_key
    UNIQUE (company_id, source_installation_id, recipient_installation_id, case_id, case_revision)
);

CREATE TABLE execution_report_results_deliveries (
  id uuid PRIMARY KEY,
  outbox_id uuid NOT NULL REFERENCES execution_report_results_outbox (id),
  attempt_number integer NOT NULL CHECK (attempt_number > 0),
  transport_id uuid NOT NULL UNIQUE,
  header bytea NOT NULL,
  document bytea NOT NULL,
  document_hash text NOT NULL,
  status text NOT NULL CHECK (status IN ('PREPARED', 'UNKNOWN', 'RECEIVED')),
  created_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  received_at timestamptz,
  receipt bytea,
  last_endpoint text NOT NULL DEFAULT '',
  last_error text NOT NULL DEFAULT '',
  CONSTRAINT execution_report_results_deliveries_outbox_attempt_key
    UNIQUE (outbox_id, attempt_number),
  CONSTRAINT execution_report_results_deliveries_received_check
    CHECK ((status = 'RECEIVED') = (received_at IS NOT NULL AND receipt IS NOT NULL))
);

-- +goose Down
DROP TABLE execution_report_results_deliveries, execution_report_results_outbox;
