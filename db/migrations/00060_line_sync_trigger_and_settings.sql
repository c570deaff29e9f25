-- +goose Up
CREATE TABLE line_sync_settings (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  auto_reply_enabled boolean NOT NULL DEFAULT false,
  updated_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL
);

INSERT INTO line_sync_settings (singleton, auto_reply_enabled, updated_by, updated_at)
VALUES (true, false, NULL, clock_timestamp())
ON CONFLICT (singleton) DO NOTHING;

CREATE TABLE line_sync_trigger_queue (
  dispatch_id uuid PRIMARY KEY,
  installation_id uuid NOT NULL,
  state text NOT NULL DEFAULT 'PENDING'
    CHECK (state IN ('PENDING', 'IN_FLIGHT', 'COMPLETED', 'FAILED')),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 5),
  next_attempt_at timestamptz NOT NULL,
  lease_token uuid,
  lease_until timestamptz,
  created_at timestamptz NOT NULL,
  completed_at timestamptz,
  last_error_code text CHECK (last_error_code IS NULL OR last_error_code ~ '^[!-~]{1,128}$'),
  CONSTRAINT line_sync_trigger_queue_lease_check CHECK (
    (state = 'IN_FLIGHT') = (lease_token IS NOT NULL AND lease_until IS NOT NULL)
    AND ((lease_token IS NULL) = (lease_until IS NULL))),
  CONSTRAINT line_sync_trigger_queue_completed_check
    CHECK (state <> 'COMPLETED' OR completed_at IS NOT NULL)
);

-- In-flight rows are included so that a worker finds leases that ran out.
CREATE INDEX line_sync_trigger_queue_due_idx
  ON line_sync_trigger_queue (next_attempt_at, dispatch_id) WHERE state IN ('PENDING', 'IN_FLIGHT');

-- +goose Down
DROP TABLE line_sync_trigger_queue, line_sync_settings;
