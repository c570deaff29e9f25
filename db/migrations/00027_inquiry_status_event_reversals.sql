-- +goose Up
ALTER TABLE inquiry_status_events
  ADD COLUMN reverses_event_id uuid REFERENCES inquiry_status_events (id) ON DELETE RESTRICT,
  ADD CONSTRAINT inquiry_status_event_cannot_reverse_itself
    CHECK (reverses_event_id IS NULL OR reverses_event_id <> id);

-- An event can be reversed at most once.
CREATE UNIQUE INDEX inquiry_status_event_reversal_unique
  ON inquiry_status_events (reverses_event_id) WHERE reverses_event_id IS NOT NULL;

-- +goose Down
DROP INDEX inquiry_status_event_reversal_unique;
ALTER TABLE inquiry_status_events DROP COLUMN reverses_event_id;
