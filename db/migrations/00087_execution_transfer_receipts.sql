-- +goose Up
CREATE TABLE execution_transfer_receipts (
  transport_id uuid PRIMARY KEY,
  receipt_id uuid NOT NULL UNIQUE,
  document_hash text NOT NULL,
  original_header_hash text NOT NULL,
  company_id text NOT NULL,
  source_installation_id text NOT NULL,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  accepted_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE execution_transfer_receipts;
