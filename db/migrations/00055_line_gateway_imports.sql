-- +goose Up
-- The LINE sync writes inquiries in the name of this inactive service identity; it is never a
-- person and cannot sign in.
INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, created_at,
                         updated_at, phone, email, is_system_administrator)
VALUES ('00000000-0000-4000-8000-000000000055', 'system:line-sync', 'LINE sync service', 'SYSTEM',
        false, now(), now(), '', '', false)
ON CONFLICT (id) DO NOTHING;

CREATE TABLE line_gateway_imports (
  id uuid PRIMARY KEY,
  gateway_rfq_id uuid NOT NULL UNIQUE,
  local_inquiry_todo_id uuid NOT NULL UNIQUE REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  source_hash text NOT NULL CHECK (source_hash ~ '^sha256:[0-9A-F]{64}$'),
  imported_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  ack_idempotency_key text CHECK (ack_idempotency_key IS NULL OR btrim(ack_idempotency_key) <> ''),
  acked_at timestamptz,
  last_error_code text CHECK (last_error_code IS NULL OR btrim(last_error_code) <> ''),
  CONSTRAINT line_gateway_imports_updated_at_check CHECK (updated_at >= imported_at),
  CONSTRAINT line_gateway_imports_ack_check
    CHECK ((ack_idempotency_key IS NULL) = (acked_at IS NULL))
);

CREATE TABLE line_gateway_import_messages (
  id uuid PRIMARY KEY,
  line_gateway_import_id uuid NOT NULL REFERENCES line_gateway_imports (id) ON DELETE RESTRICT,
  gateway_message_id uuid NOT NULL,
  message_kind text NOT NULL CHECK (message_kind IN ('TEXT', 'FILE')),
  message_text text,
  received_at timestamptz NOT NULL,
  inquiry_entry_id uuid REFERENCES inquiry_entries (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL,
  CONSTRAINT line_gateway_import_messages_import_message_key
    UNIQUE (line_gateway_import_id, gateway_message_id),
  CONSTRAINT line_gateway_import_messages_text_check CHECK (
    (message_kind = 'TEXT' AND message_text IS NOT NULL AND btrim(message_text) <> '')
    OR (message_kind = 'FILE' AND message_text IS NULL)),
  CONSTRAINT line_gateway_import_messages_entry_check
    CHECK (message_kind = 'FILE' OR inquiry_entry_id IS NOT NULL)
);

CREATE INDEX line_gateway_import_messages_entry_idx
  ON line_gateway_import_messages (inquiry_entry_id) WHERE inquiry_entry_id IS NOT NULL;

CREATE TRIGGER line_gateway_import_messages_immutable
  BEFORE UPDATE OR DELETE ON line_gateway_import_messages
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE line_gateway_import_attachments (
  id uuid PRIMARY KEY,
  line_gateway_import_id uuid NOT NULL REFERENCES line_gateway_imports (id) ON DELETE RESTRICT,
  gateway_attachment_id uuid NOT NULL,
  file_name text NOT NULL CHECK (btrim(file_name) <> ''),
  media_type text NOT NULL CHECK (btrim(media_type) <> ''),
  content_length bigint NOT NULL CHECK (content_length >= 0),
  content_hash text NOT NULL CHECK (content_hash ~ '^[0-9A-F]{64}$'),
  download_url text NOT NULL CHECK (btrim(download_url) <> ''),
  created_at timestamptz NOT NULL,
  CONSTRAINT line_gateway_import_attachments_import_attachment_key
    UNIQUE (line_gateway_import_id, gateway_attachment_id)
);

CREATE TRIGGER line_gateway_import_attachments_immutable
  BEFORE UPDATE OR DELETE ON line_gateway_import_attachments
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
-- The service identity stays: inquiries written by the sync still name it.
DROP TABLE line_gateway_import_attachments, line_gateway_import_messages, line_gateway_imports;
