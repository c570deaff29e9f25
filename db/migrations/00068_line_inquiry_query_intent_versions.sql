-- +goose Up
CREATE TABLE line_inquiry_query_intent_versions (
  id uuid PRIMARY KEY,
  company_organization_id uuid REFERENCES company_binding (organization_id) ON DELETE RESTRICT,
  local_inquiry_todo_id uuid NOT NULL REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  task_type text NOT NULL CHECK (btrim(task_type) <> ''),
  locale text NOT NULL CHECK (btrim(locale) <> ''),
  source_conversation_hash text NOT NULL CHECK (source_conversation_hash ~ '^sha256:[0-9a-f]{64}$'),
  source_message_count integer NOT NULL CHECK (source_message_count > 0),
  query_intent jsonb NOT NULL CHECK (jsonb_typeof(query_intent) = 'object'),
  stable_input_hash text NOT NULL UNIQUE CHECK (stable_input_hash ~ '^sha256:[0-9a-f]{64}$'),
  created_at timestamptz NOT NULL CHECK (created_at >= '2000-01-01T00:00:00Z'),
  CONSTRAINT line_inquiry_query_intent_versions_inquiry_conversation_key
    UNIQUE (local_inquiry_todo_id, source_conversation_hash)
);

CREATE INDEX line_inquiry_query_intent_versions_latest_idx
  ON line_inquiry_query_intent_versions
  (local_inquiry_todo_id, source_message_count DESC, created_at DESC, id DESC);

CREATE TRIGGER line_inquiry_query_intent_versions_immutable
  BEFORE UPDATE OR DELETE ON line_inquiry_query_intent_versions
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE line_inquiry_query_intent_versions;
