-- +goose Up
CREATE TABLE quote_follow_ups (
  id uuid PRIMARY KEY,
  quote_case_id uuid NOT NULL REFERENCES quote_cases (id) ON DELETE RESTRICT,
  note text NOT NULL CHECK (char_length(btrim(note)) BETWEEN 1 AND 2000),
  next_follow_up_on date,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  revoked_at timestamptz,
  revoked_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_follow_ups_revoked_check CHECK ((revoked_at IS NULL) = (revoked_by IS NULL)),
  CONSTRAINT quote_follow_ups_revoked_at_check CHECK (revoked_at IS NULL OR revoked_at >= created_at)
);

CREATE INDEX quote_follow_ups_case_created_idx ON quote_follow_ups (quote_case_id, created_at DESC);

-- Follow-ups are revoked, never removed, so the case history stays complete.
CREATE TRIGGER quote_follow_ups_no_delete
  BEFORE DELETE ON quote_follow_ups
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE quote_follow_ups;
