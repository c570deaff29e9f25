-- +goose Up
CREATE TABLE pcces_diagnostic_jobs (
  id uuid PRIMARY KEY,
  owner_id uuid NOT NULL,
  revision bigint NOT NULL CHECK (revision > 0),
  source_xml bytea NOT NULL,
  dictionary_xml bytea NOT NULL,
  report jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX pcces_diagnostic_jobs_owner_created_idx ON pcces_diagnostic_jobs (owner_id, created_at DESC);

-- +goose Down
DROP TABLE pcces_diagnostic_jobs;
