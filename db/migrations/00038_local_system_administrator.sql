-- +goose Up
ALTER TABLE local_users ADD COLUMN is_system_administrator boolean NOT NULL DEFAULT false;

-- At most one row is the system administrator.
CREATE UNIQUE INDEX local_users_one_system_administrator_idx
  ON local_users (is_system_administrator) WHERE is_system_administrator;

CREATE TABLE local_admin_credentials (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  user_id uuid NOT NULL UNIQUE REFERENCES local_users (id) ON DELETE RESTRICT,
  password_hash text CHECK (password_hash IS NULL OR btrim(password_hash) <> ''),
  session_version bigint NOT NULL DEFAULT 0 CHECK (session_version >= 0),
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  CONSTRAINT local_admin_credentials_check CHECK (updated_at >= created_at)
);

-- +goose Down
DROP TABLE local_admin_credentials;
DROP INDEX local_users_one_system_administrator_idx;
ALTER TABLE local_users DROP COLUMN is_system_administrator;
