-- +goose Up
CREATE TABLE ai_jobs (
  id uuid CONSTRAINT ai_jobs_pkey PRIMARY KEY,
  task_type text NOT NULL CONSTRAINT ai_jobs_task_type_check
    CHECK (task_type IN ('INQUIRY_DECOMPOSE', 'MATERIAL_IMPACT_CANDIDATES')),
  status text NOT NULL CONSTRAINT ai_jobs_status_check
    CHECK (status IN ('QUEUED', 'RUNNING', 'SUCCEEDED', 'FAILED', 'CANCELLED', 'EXPIRED')),
  contract_version text NOT NULL CONSTRAINT ai_jobs_contract_version_check
    CHECK (btrim(contract_version) <> ''),
  source_resource_type text NOT NULL,
  source_resource_id uuid NOT NULL,
  source_revision bigint NOT NULL CONSTRAINT ai_jobs_source_revision_check
    CHECK (source_revision >= 0),
  input_snapshot_hash text NOT NULL CONSTRAINT ai_jobs_input_snapshot_hash_check
    CHECK (btrim(input_snapshot_hash) <> ''),
  request_document jsonb NOT NULL,
  result_document jsonb,
  error_code text,
  created_at timestamptz NOT NULL,
  started_at timestamptz,
  finished_at timestamptz,
  expires_at timestamptz NOT NULL,
  CONSTRAINT ai_jobs_check CHECK (
    (status IN ('QUEUED', 'RUNNING') AND finished_at IS NULL)
    OR (status IN ('SUCCEEDED', 'FAILED', 'CANCELLED', 'EXPIRED') AND finished_at IS NOT NULL)),
  CONSTRAINT ai_jobs_check1 CHECK (status <> 'SUCCEEDED' OR error_code IS NULL)
);

ALTER TABLE inquiry_todos
  ADD COLUMN entries_revision bigint NOT NULL DEFAULT 1
    CONSTRAINT inquiry_todos_entries_revision_check CHECK (entries_revision >= 1),
  ADD COLUMN current_analysis_job_id uuid
    CONSTRAINT inquiry_current_analysis_job_fk REFERENCES ai_jobs (id) ON DELETE RESTRICT,
  ADD COLUMN accepted_result_snapshot jsonb;

CREATE TABLE inquiry_current_analysis (
  inquiry_todo_id uuid PRIMARY KEY REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  ai_job_id uuid NOT NULL UNIQUE REFERENCES ai_jobs (id) ON DELETE RESTRICT,
  source_entries_revision bigint NOT NULL CHECK (source_entries_revision >= 1),
  result_document jsonb NOT NULL,
  result_hash text NOT NULL CHECK (btrim(result_hash) <> ''),
  updated_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE inquiry_current_analysis;
ALTER TABLE inquiry_todos DROP COLUMN accepted_result_snapshot,
  DROP COLUMN current_analysis_job_id, DROP COLUMN entries_revision;
DROP TABLE ai_jobs;
