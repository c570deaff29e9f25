-- +goose Up
CREATE TABLE software_update_state (
  singleton boolean CONSTRAINT software_update_state_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT software_update_state_singleton_check CHECK (singleton),
  -- The weekly automatic check is counted from the moment this row was made.
  installation_anchor timestamptz NOT NULL DEFAULT clock_timestamp(),
  last_automatic_slot bigint CONSTRAINT software_update_state_last_automatic_slot_check
    CHECK (last_automatic_slot IS NULL OR last_automatic_slot >= 1),
  last_automatic_attempt_at timestamptz,
  release_state text NOT NULL DEFAULT 'NOT_CHECKED'
    CONSTRAINT software_update_state_release_state_check
      CHECK (release_state IN ('NOT_CHECKED', 'CHECK_FAILED', 'UP_TO_DATE', 'AVAILABLE')),
  release_envelope bytea,
  CONSTRAINT software_update_state_check
    CHECK ((last_automatic_slot IS NULL) = (last_automatic_attempt_at IS NULL)),
  CONSTRAINT software_update_state_check1
    CHECK ((release_envelope IS NOT NULL) = (release_state IN ('UP_TO_DATE', 'AVAILABLE')))
);

INSERT INTO software_update_state (singleton) VALUES (true) ON CONFLICT (singleton) DO NOTHING;

-- +goose Down
DROP TABLE software_update_state;
