-- +goose Up
CREATE TABLE enterprise_customers (
  id uuid PRIMARY KEY,
  tax_id text NOT NULL UNIQUE CHECK (tax_id ~ '^[0-9]{8}$'),
  legal_name text NOT NULL CHECK (btrim(legal_name) <> ''),
  note text,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT enterprise_customers_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT enterprise_customers_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

-- +goose Down
DROP TABLE enterprise_customers;
