-- +goose Up
CREATE TABLE ai_usage_ledger (
  id uuid PRIMARY KEY,
  actor_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  company_organization_id uuid REFERENCES company_binding (organization_id) ON DELETE RESTRICT,
  logical_job_id uuid NOT NULL,
  ai_job_id uuid REFERENCES ai_jobs (id) ON DELETE RESTRICT,
  task_type text NOT NULL CHECK (btrim(task_type) <> ''),
  contract_version text NOT NULL CHECK (btrim(contract_version) <> ''),
  provider text NOT NULL CHECK (btrim(provider) <> ''),
  configured_model text NOT NULL CHECK (btrim(configured_model) <> ''),
  resolved_model text CHECK (resolved_model IS NULL OR btrim(resolved_model) <> ''),
  provider_request_id text CHECK (provider_request_id IS NULL OR btrim(provider_request_id) <> ''),
  status text NOT NULL CHECK (status IN ('PENDING', 'SUCCEEDED', 'FAILED', 'UNKNOWN')),
  metadata_status text CHECK (metadata_status IS NULL OR metadata_status IN ('REPORTED', 'UNAVAILABLE')),
  failure_code text CHECK (failure_code IS NULL OR failure_code IN (
    'CONTEXT_CANCELLED', 'CONTEXT_DEADLINE_EXCEEDED', 'PROVIDER_TIMEOUT', 'MODEL_UNAVAILABLE',
    'MODEL_OUTPUT_INVALID', 'RESULT_UNCERTAIN')),
  input_tokens bigint CHECK (input_tokens IS NULL OR input_tokens >= 0),
  output_tokens bigint CHECK (output_tokens IS NULL OR output_tokens >= 0),
  cached_input_tokens bigint CHECK (cached_input_tokens IS NULL OR cached_input_tokens >= 0),
  cache_creation_tokens bigint CHECK (cache_creation_tokens IS NULL OR cache_creation_tokens >= 0),
  reasoning_tokens bigint CHECK (reasoning_tokens IS NULL OR reasoning_tokens >= 0),
  total_tokens bigint CHECK (total_tokens IS NULL OR total_tokens >= 0),
  started_at timestamptz NOT NULL,
  finished_at timestamptz,
  CHECK (
    (status = 'PENDING' AND metadata_status IS NULL AND provider_request_id IS NULL
      AND failure_code IS NULL AND finished_at IS NULL)
    OR (status = 'SUCCEEDED' AND metadata_status IN ('REPORTED', 'UNAVAILABLE')
      AND failure_code IS NULL AND finished_at IS NOT NULL)
    OR (status = 'UNKNOWN' AND metadata_status IS NULL AND failure_code = 'RESULT_UNCERTAIN'
      AND finished_at IS NOT NULL)
    OR (status = 'FAILED' AND failure_code IS NOT NULL AND finished_at IS NOT NULL)),
  CHECK (metadata_status IS DISTINCT FROM 'UNAVAILABLE' OR (
    input_tokens IS NULL AND output_tokens IS NULL AND cached_input_tokens IS NULL
    AND cache_creation_tokens IS NULL AND reasoning_tokens IS NULL AND total_tokens IS NULL))
);

CREATE INDEX ai_usage_ledger_actor_finished_idx ON ai_usage_ledger (actor_id, finished_at DESC);
CREATE INDEX ai_usage_ledger_logical_job_started_idx ON ai_usage_ledger (logical_job_id, started_at);

-- +goose StatementBegin
CREATE FUNCTION ai_usage_ledger_allow_final_transition() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    RAISE EXCEPTION 'AI usage ledger does not allow delete' USING ERRCODE = '55000';
  END IF;
  IF OLD.status <> 'PENDING' OR NEW.status NOT IN ('SUCCEEDED', 'FAILED', 'UNKNOWN') THEN
    RAISE EXCEPTION 'AI usage ledger allows only PENDING to a final state' USING ERRCODE = '55000';
  END IF;
  IF NEW.id IS DISTINCT FROM OLD.id
     OR NEW.actor_id IS DISTINCT FROM OLD.actor_id
     OR NEW.company_organization_id IS DISTINCT FROM OLD.company_organization_id
     OR NEW.logical_job_id IS DISTINCT FROM OLD.logical_job_id
     OR NEW.ai_job_id IS DISTINCT FROM OLD.ai_job_id
     OR NEW.task_type IS DISTINCT FROM OLD.task_type
     OR NEW.contract_version IS DISTINCT FROM OLD.contract_version
     OR NEW.provider IS DISTINCT FROM OLD.provider
     OR NEW.configured_model IS DISTINCT FROM OLD.configured_model
     OR NEW.started_at IS DISTINCT FROM OLD.started_at THEN
    RAISE EXCEPTION 'AI usage ledger attribution is immutable' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER ai_usage_ledger_final_transition
  BEFORE UPDATE OR DELETE ON ai_usage_ledger
  FOR EACH ROW EXECUTE FUNCTION ai_usage_ledger_allow_final_transition();

-- +goose Down
DROP TABLE ai_usage_ledger;
DROP FUNCTION ai_usage_ledger_allow_final_transition();
