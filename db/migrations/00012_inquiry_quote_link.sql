-- +goose Up
ALTER TABLE quote_cases
  ADD COLUMN source_inquiry_todo_id uuid REFERENCES inquiry_todos (id) ON DELETE RESTRICT;

-- One quote case answers one inquiry.
CREATE UNIQUE INDEX quote_cases_source_inquiry_unique
  ON quote_cases (source_inquiry_todo_id) WHERE source_inquiry_todo_id IS NOT NULL;

-- +goose Down
DROP INDEX quote_cases_source_inquiry_unique;
ALTER TABLE quote_cases DROP COLUMN source_inquiry_todo_id;
