-- +goose Up
-- The claim looks for jobs whose lease ran out; without this index it would read every finished
-- job of the outbox on each claim.
CREATE INDEX line_gateway_answer_outbox_lease_idx
  ON line_gateway_answer_outbox (lease_until) WHERE status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT');

-- +goose Down
DROP INDEX line_gateway_answer_outbox_lease_idx;
