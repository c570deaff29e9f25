-- +goose Up
CREATE TABLE public_works_settings (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  enabled boolean NOT NULL DEFAULT false,
  updated_at timestamptz,
  updated_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT public_works_settings_updated_check CHECK ((updated_at IS NULL) = (updated_by IS NULL))
);

-- Public works stays off until the company turns it on.
INSERT INTO public_works_settings (singleton, enabled, updated_at, updated_by)
VALUES (true, false, NULL, NULL)
ON CONFLICT (singleton) DO NOTHING;

-- +goose Down
DROP TABLE public_works_settings;
