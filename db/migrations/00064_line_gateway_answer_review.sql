-- +goose Up
ALTER TABLE line_gateway_answer_outbox
  DROP CONSTRAINT line_gateway_answer_outbox_status_check,
  DROP CONSTRAINT line_gateway_answer_outbox_delivery_check;
ALTER TABLE line_gateway_answer_outbox
  ADD CONSTRAINT line_gateway_answer_outbox_status_check CHECK (status IN (
    'AI_PENDING', 'AI_IN_FLIGHT', 'AWAITING_REVIEW', 'SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED',
    'DISCARDED', 'FAILED')),
  ADD CONSTRAINT line_gateway_answer_outbox_delivery_check CHECK (
    status NOT IN ('AWAITING_REVIEW', 'SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED', 'DISCARDED')
    OR (decision IS NOT NULL AND message IS NOT NULL));

-- +goose Down
UPDATE line_gateway_answer_outbox
   SET status = 'FAILED', last_error_code = 'LINE_ANSWER_REVIEW_REQUIRED_AFTER_DOWNGRADE',
       next_attempt_at = clock_timestamp()
 WHERE status = 'AWAITING_REVIEW';
UPDATE line_gateway_answer_outbox
   SET status = 'FAILED', last_error_code = 'LINE_ANSWER_DISCARDED_AFTER_DOWNGRADE',
       next_attempt_at = clock_timestamp()
 WHERE status = 'DISCARDED';
ALTER TABLE line_gateway_answer_outbox
  DROP CONSTRAINT line_gateway_answer_outbox_status_check,
  DROP CONSTRAINT line_gateway_answer_outbox_delivery_check;
ALTER TABLE line_gateway_answer_outbox
  ADD CONSTRAINT line_gateway_answer_outbox_status_check CHECK (status IN (
    'AI_PENDING', 'AI_IN_FLIGHT', 'SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED', 'FAILED')),
  ADD CONSTRAINT line_gateway_answer_outbox_delivery_check CHECK (
    status NOT IN ('SEND_PENDING', 'SEND_IN_FLIGHT', 'DELIVERED')
    OR (decision IS NOT NULL AND message IS NOT NULL));
