-- +goose Up
CREATE TABLE agent_pairing (
  id uuid PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  principal_kind text NOT NULL CHECK (principal_kind IN ('LOCAL_ADMIN', 'OAUTH_USER')),
  principal_id uuid,
  scope text NOT NULL CHECK (scope IN ('AGENT_OPERABLE')),
  label text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL,
  expires_at timestamptz,
  revoked_at timestamptz,
  last_used_at timestamptz,
  CONSTRAINT agent_pairing_oauth_principal
    CHECK (principal_kind <> 'OAUTH_USER' OR principal_id IS NOT NULL)
);

-- +goose Down
DROP TABLE agent_pairing;
