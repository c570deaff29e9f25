-- +goose Up
CREATE TABLE rfq_exchange_imports (
  id uuid PRIMARY KEY,
  rfq_document_id uuid NOT NULL UNIQUE,
  rfq_document_no text NOT NULL,
  content bytea NOT NULL,
  content_sha256 text NOT NULL CHECK (content_sha256 ~ '^[0-9a-f]{64}$'),
  buyer_name text NOT NULL,
  buyer_tax_id text,
  local_inquiry_todo_id uuid NOT NULL UNIQUE REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  sender_confirmed_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  imported_at timestamptz NOT NULL
);

CREATE TABLE rfq_exchange_replies (
  reply_document_id uuid PRIMARY KEY,
  rfq_exchange_import_id uuid NOT NULL REFERENCES rfq_exchange_imports (id) ON DELETE RESTRICT,
  quote_version_id uuid NOT NULL UNIQUE REFERENCES quote_versions (id) ON DELETE RESTRICT,
  content bytea NOT NULL,
  content_sha256 text NOT NULL CHECK (content_sha256 ~ '^[0-9a-f]{64}$'),
  exported_at timestamptz NOT NULL,
  exported_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

-- +goose Down
DROP TABLE rfq_exchange_replies, rfq_exchange_imports;
