-- +goose Up
CREATE TABLE execution_billing_cases (
  id uuid PRIMARY KEY,
  owner_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  revision bigint NOT NULL CHECK (revision > 0),
  document jsonb NOT NULL CHECK (jsonb_typeof(document) = 'object'),
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL
);

-- An operation id is unique per case only, so that retried commands replay their first answer.
CREATE TABLE execution_billing_operations (
  case_id uuid NOT NULL REFERENCES execution_billing_cases (id) ON DELETE RESTRICT,
  operation_id uuid NOT NULL,
  actor_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  request_hash text NOT NULL,
  response jsonb NOT NULL,
  PRIMARY KEY (case_id, operation_id)
);

-- +goose Down
DROP TABLE execution_billing_operations, execution_billing_cases;
