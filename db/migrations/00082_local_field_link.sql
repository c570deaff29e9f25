-- +goose Up
CREATE TABLE execution_field_offers (
  id uuid PRIMARY KEY,
  secret_hash text NOT NULL UNIQUE,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  assignment_id uuid NOT NULL,
  assignee_subject text NOT NULL,
  manager_id uuid NOT NULL REFERENCES local_users (id),
  expires_at timestamptz NOT NULL,
  claimed_at timestamptz
);

CREATE TABLE execution_field_pairings (
  id uuid PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  assignment_id uuid NOT NULL,
  assignee_subject text NOT NULL,
  manager_id uuid NOT NULL REFERENCES local_users (id),
  created_at timestamptz NOT NULL,
  revoked_at timestamptz
);

CREATE TABLE execution_field_receipts (
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id),
  batch_id uuid NOT NULL,
  assignment_id uuid NOT NULL,
  document jsonb NOT NULL,
  PRIMARY KEY (case_id, batch_id)
);

-- +goose Down
DROP TABLE execution_field_receipts;
DROP TABLE execution_field_pairings;
DROP TABLE execution_field_offers;
