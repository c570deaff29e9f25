-- +goose Up
CREATE TABLE inquiry_entry_cancellations (
  inquiry_entry_id uuid PRIMARY KEY REFERENCES inquiry_entries (id) ON DELETE RESTRICT,
  cancelled_at timestamptz NOT NULL,
  cancelled_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TRIGGER inquiry_entry_cancellations_immutable
  BEFORE UPDATE OR DELETE ON inquiry_entry_cancellations
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE inquiry_entry_cancellations;
