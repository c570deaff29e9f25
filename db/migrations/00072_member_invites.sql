-- +goose Up
CREATE TABLE member_invites (
  id uuid CONSTRAINT member_invites_pkey PRIMARY KEY,
  email text NOT NULL CONSTRAINT member_invites_email_unique UNIQUE,
  local_role text NOT NULL CONSTRAINT member_invites_local_role_check
    CHECK (local_role IN ('ADMIN', 'MEMBER')),
  is_active boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL CONSTRAINT member_invites_created_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT
);

-- +goose Down
DROP TABLE member_invites;
