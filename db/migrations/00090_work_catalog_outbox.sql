-- +goose Up
CREATE TABLE execution_work_catalog_outbox (
  id uuid PRIMARY KEY,
  company_id text NOT NULL,
  source_installation_id text NOT NULL,
  recipient_installation_id text NOT NULL,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  case_revision bigint NOT NULL CHECK (case_revision > 0),
  payload bytea NOT NULL,
  payload_hash text NOT NULL,
  created_at timestamptz NOT NULL,
  CONSTRAINT execution_work_catalog_outbox_key
    UNIQUE (company_id, source_installation_id, recipient_installation_id, case_id, case_revision)
);

-- +goose Down
DROP TABLE execution_work_catalog_outbox;
