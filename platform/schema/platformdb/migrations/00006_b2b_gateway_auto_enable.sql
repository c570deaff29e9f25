-- +goose Up
CREATE TABLE IF NOT EXISTS b2b_gateway_auto_enable (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  stop_reason text NOT NULL,
  stopped_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE IF EXISTS b2b_gateway_auto_enable;
