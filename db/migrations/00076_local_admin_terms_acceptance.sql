-- +goose Up
CREATE TABLE local_admin_terms_acceptances (
  user_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  document_version text NOT NULL CHECK (char_length(document_version) BETWEEN 1 AND 64),
  document_sha256 text NOT NULL CHECK (document_sha256 ~ '^[0-9a-f]{64}$'),
  required_at timestamptz NOT NULL,
  accepted_at timestamptz,
  CONSTRAINT local_admin_terms_acceptances_pkey PRIMARY KEY (user_id, document_version),
  CONSTRAINT local_admin_terms_acceptances_check CHECK (accepted_at IS NULL OR accepted_at >= required_at)
);

-- At most one pending acceptance per user.
CREATE UNIQUE INDEX local_admin_terms_acceptances_pending_user_idx
  ON local_admin_terms_acceptances (user_id) WHERE accepted_at IS NULL;

-- +goose Down
DROP TABLE local_admin_terms_acceptances;
