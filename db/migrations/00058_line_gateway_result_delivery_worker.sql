-- +goose Up
ALTER TABLE line_gateway_result_outbox
  ADD COLUMN attempt_count integer NOT NULL DEFAULT 0
    CONSTRAINT line_gateway_result_outbox_attempt_count_check CHECK (attempt_count >= 0),
  ADD COLUMN next_attempt_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  ADD COLUMN lease_token uuid,
  ADD COLUMN lease_until timestamptz,
  ADD COLUMN last_error_code text
    CONSTRAINT line_gateway_result_outbox_last_error_code_check
      CHECK (last_error_code IS NULL OR last_error_code ~ '^[!-~]{1,128}$'),
  ADD COLUMN reported_at timestamptz,
  ADD COLUMN delivery_state text,
  ADD COLUMN delivery_revision integer;

ALTER TABLE line_gateway_result_outbox DROP CONSTRAINT line_gateway_result_outbox_status_check;
ALTER TABLE line_gateway_result_outbox
  ADD CONSTRAINT line_gateway_result_outbox_status_check
    CHECK (status IN ('PENDING', 'IN_FLIGHT', 'RETRY', 'DELIVERED', 'FAILED')),
  -- A row is in flight exactly while a worker holds its lease.
  ADD CONSTRAINT line_gateway_result_outbox_lease_check CHECK (
    (status = 'IN_FLIGHT') = (lease_token IS NOT NULL AND lease_until IS NOT NULL)
    AND ((lease_token IS NULL) = (lease_until IS NULL))),
  ADD CONSTRAINT line_gateway_result_outbox_reported_check
    CHECK (status <> 'DELIVERED' OR reported_at IS NOT NULL),
  ADD CONSTRAINT line_gateway_result_outbox_delivery_check CHECK (
    (delivery_state IS NULL AND delivery_revision IS NULL)
    OR (delivery_state = 'PENDING' AND delivery_revision = result_revision));

CREATE INDEX line_gateway_result_outbox_due_idx
  ON line_gateway_result_outbox (next_attempt_at, id) WHERE status IN ('PENDING', 'RETRY');

-- +goose Down
-- +goose StatementBegin
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM line_gateway_result_outbox WHERE status <> 'PENDING') THEN
    RAISE EXCEPTION 'cannot roll back LINE result delivery worker state after delivery processing';
  END IF;
END;
$$;
-- +goose StatementEnd
