-- +goose Up
-- The LINE outboxes' claims also look for rows whose lease ran out; without these indexes each
-- claim would read every finished row of its outbox.
CREATE INDEX line_gateway_answer_outbox_lease_idx
  ON line_gateway_answer_outbox (lease_until) WHERE status IN ('AI_IN_FLIGHT', 'SEND_IN_FLIGHT');
CREATE INDEX line_gateway_result_outbox_lease_idx
  ON line_gateway_result_outbox (lease_until, id) WHERE status = 'IN_FLIGHT';

-- +goose Down
DROP INDEX line_gateway_result_outbox_lease_idx;
DROP INDEX line_gateway_answer_outbox_lease_idx;
