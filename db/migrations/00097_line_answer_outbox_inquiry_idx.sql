-- +goose Up
-- Generation reads the answers already delivered for its inquiry to rebuild the conversation, and
-- the draft routes find an inquiry's draft; without this index each of them would read every
-- job the outbox has ever held.
CREATE INDEX line_gateway_answer_outbox_inquiry_idx
  ON line_gateway_answer_outbox (local_inquiry_todo_id);

-- +goose Down
DROP INDEX line_gateway_answer_outbox_inquiry_idx;
