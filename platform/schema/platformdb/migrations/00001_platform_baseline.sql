-- +goose Up
-- The maker's products share these tables. A product whose own migrations already made them is
-- left exactly as it is, so every statement here only creates what is missing.
CREATE TABLE IF NOT EXISTS local_users (
  id uuid CONSTRAINT local_users_pkey PRIMARY KEY,
  external_subject text NOT NULL
    CONSTRAINT local_users_external_subject_key UNIQUE
    CONSTRAINT local_users_external_subject_check CHECK (btrim(external_subject) <> ''),
  display_name text NOT NULL CONSTRAINT local_users_display_name_check CHECK (btrim(display_name) <> ''),
  local_role text NOT NULL CONSTRAINT local_users_local_role_check CHECK (btrim(local_role) <> ''),
  is_active boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  phone text NOT NULL DEFAULT ''
    CONSTRAINT local_users_phone_length_check CHECK (char_length(phone) <= 100),
  email text NOT NULL DEFAULT ''
    CONSTRAINT local_users_email_length_check CHECK (char_length(email) <= 254),
  is_system_administrator boolean NOT NULL DEFAULT false,
  tarnvik_organization_id uuid,
  CONSTRAINT local_users_check CHECK (updated_at >= created_at)
);

CREATE UNIQUE INDEX IF NOT EXISTS local_users_one_system_administrator_idx
  ON local_users (is_system_administrator) WHERE is_system_administrator;

CREATE TABLE IF NOT EXISTS company_binding (
  singleton boolean CONSTRAINT company_binding_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT company_binding_singleton_check CHECK (singleton),
  installation_id uuid NOT NULL CONSTRAINT company_binding_installation_id_key UNIQUE,
  organization_id uuid NOT NULL CONSTRAINT company_binding_organization_id_key UNIQUE,
  organization_name text NOT NULL
    CONSTRAINT company_binding_organization_name_check CHECK (btrim(organization_name) <> ''),
  hostname text NOT NULL CONSTRAINT company_binding_hostname_key UNIQUE
    CONSTRAINT company_binding_hostname_check CHECK (btrim(hostname) <> ''),
  stage text NOT NULL CONSTRAINT company_binding_stage_check
    CHECK (stage IN ('COMPANY_PENDING', 'ACTIVE')),
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  oauth_provider text,
  oauth_client_id text,
  oauth_callback_url text,
  CONSTRAINT company_binding_check CHECK (updated_at >= created_at),
  -- A CHECK whose condition is NULL passes: a value left out must make the second branch
  -- false, or a partly filled row would be stored.
  CONSTRAINT company_binding_oauth_metadata_check CHECK (
    (oauth_provider IS NULL AND oauth_client_id IS NULL AND oauth_callback_url IS NULL)
    OR COALESCE(oauth_provider = 'TARNVIK'
      AND char_length(oauth_client_id) BETWEEN 1 AND 200
      AND oauth_client_id !~ '[^!-~]'
      AND oauth_callback_url = 'https://' || hostname || '/api/auth/callback/tarnvik', false))
);

-- Which task types exist is each product's own business, so the shared shape has no rule on it.
CREATE TABLE IF NOT EXISTS ai_jobs (
  id uuid CONSTRAINT ai_jobs_pkey PRIMARY KEY,
  task_type text NOT NULL,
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
  requested_by uuid CONSTRAINT ai_jobs_requested_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT ai_jobs_check CHECK (
    (status IN ('QUEUED', 'RUNNING') AND finished_at IS NULL)
    OR (status IN ('SUCCEEDED', 'FAILED', 'CANCELLED', 'EXPIRED') AND finished_at IS NOT NULL)),
  CONSTRAINT ai_jobs_check1 CHECK (status <> 'SUCCEEDED' OR error_code IS NULL)
);

CREATE TABLE IF NOT EXISTS ai_provider_configuration (
  singleton boolean CONSTRAINT ai_provider_configuration_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT ai_provider_configuration_singleton_check CHECK (singleton),
  enabled boolean NOT NULL DEFAULT false,
  adapter text NOT NULL DEFAULT 'OPENAI_COMPATIBLE'
    CONSTRAINT ai_provider_configuration_adapter_check
      CHECK (adapter IN ('OPENAI_COMPATIBLE', 'OMNIROUTE', 'AGY_CLI')),
  endpoint text NOT NULL DEFAULT '',
  model text NOT NULL DEFAULT '',
  authentication_mode text NOT NULL DEFAULT 'NONE'
    CONSTRAINT ai_provider_configuration_authentication_mode_check
      CHECK (authentication_mode IN ('NONE', 'BEARER_API_KEY')),
  has_api_key boolean NOT NULL DEFAULT false,
  structured_text_verified_at timestamptz,
  structured_image_verified_at timestamptz,
  updated_at timestamptz,
  updated_by uuid CONSTRAINT ai_provider_configuration_updated_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT,
  disable_thinking boolean NOT NULL DEFAULT true,
  CONSTRAINT ai_provider_configuration_check CHECK ((updated_at IS NULL) = (updated_by IS NULL)),
  -- A provider is switched on only after a structured-text call against it succeeded.
  CONSTRAINT ai_provider_configuration_check1 CHECK (
    NOT enabled OR (btrim(endpoint) <> '' AND btrim(model) <> ''
      AND structured_text_verified_at IS NOT NULL))
);

CREATE TABLE IF NOT EXISTS ai_usage_ledger (
  id uuid CONSTRAINT ai_usage_ledger_pkey PRIMARY KEY,
  actor_id uuid NOT NULL CONSTRAINT ai_usage_ledger_actor_id_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT,
  company_organization_id uuid CONSTRAINT ai_usage_ledger_company_organization_id_fkey
    REFERENCES company_binding (organization_id) ON DELETE RESTRICT,
  logical_job_id uuid NOT NULL,
  ai_job_id uuid CONSTRAINT ai_usage_ledger_ai_job_id_fkey
    REFERENCES ai_jobs (id) ON DELETE RESTRICT,
  task_type text NOT NULL CONSTRAINT ai_usage_ledger_task_type_check CHECK (btrim(task_type) <> ''),
  contract_version text NOT NULL
    CONSTRAINT ai_usage_ledger_contract_version_check CHECK (btrim(contract_version) <> ''),
  provider text NOT NULL CONSTRAINT ai_usage_ledger_provider_check CHECK (btrim(provider) <> ''),
  configured_model text NOT NULL
    CONSTRAINT ai_usage_ledger_configured_model_check CHECK (btrim(configured_model) <> ''),
  resolved_model text CONSTRAINT ai_usage_ledger_resolved_model_check
    CHECK (resolved_model IS NULL OR btrim(resolved_model) <> ''),
  provider_request_id text CONSTRAINT ai_usage_ledger_provider_request_id_check
    CHECK (provider_request_id IS NULL OR btrim(provider_request_id) <> ''),
  status text NOT NULL CONSTRAINT ai_usage_ledger_status_check
    CHECK (status IN ('PENDING', 'SUCCEEDED', 'FAILED', 'UNKNOWN')),
  metadata_status text CONSTRAINT ai_usage_ledger_metadata_status_check
    CHECK (metadata_status IS NULL OR metadata_status IN ('REPORTED', 'UNAVAILABLE')),
  failure_code text CONSTRAINT ai_usage_ledger_failure_code_check
    CHECK (failure_code IS NULL OR failure_code IN (
      'CONTEXT_CANCELLED', 'CONTEXT_DEADLINE_EXCEEDED', 'PROVIDER_TIMEOUT', 'MODEL_UNAVAILABLE',
      'MODEL_OUTPUT_INVALID', 'RESULT_UNCERTAIN')),
  input_tokens bigint CONSTRAINT ai_usage_ledger_input_tokens_check
    CHECK (input_tokens IS NULL OR input_tokens >= 0),
  output_tokens bigint CONSTRAINT ai_usage_ledger_output_tokens_check
    CHECK (output_tokens IS NULL OR output_tokens >= 0),
  cached_input_tokens bigint CONSTRAINT ai_usage_ledger_cached_input_tokens_check
    CHECK (cached_input_tokens IS NULL OR cached_input_tokens >= 0),
  cache_creation_tokens bigint CONSTRAINT ai_usage_ledger_cache_creation_tokens_check
    CHECK (cache_creation_tokens IS NULL OR cache_creation_tokens >= 0),
  reasoning_tokens bigint CONSTRAINT ai_usage_ledger_reasoning_tokens_check
    CHECK (reasoning_tokens IS NULL OR reasoning_tokens >= 0),
  total_tokens bigint CONSTRAINT ai_usage_ledger_total_tokens_check
    CHECK (total_tokens IS NULL OR total_tokens >= 0),
  started_at timestamptz NOT NULL,
  finished_at timestamptz,
  CONSTRAINT ai_usage_ledger_check CHECK (
    (status = 'PENDING' AND metadata_status IS NULL AND provider_request_id IS NULL
      AND failure_code IS NULL AND finished_at IS NULL)
    OR (status = 'SUCCEEDED' AND metadata_status IN ('REPORTED', 'UNAVAILABLE')
      AND failure_code IS NULL AND finished_at IS NOT NULL)
    OR (status = 'UNKNOWN' AND metadata_status IS NULL AND failure_code = 'RESULT_UNCERTAIN'
      AND finished_at IS NOT NULL)
    OR (status = 'FAILED' AND failure_code IS NOT NULL AND finished_at IS NOT NULL)),
  CONSTRAINT ai_usage_ledger_check1 CHECK (metadata_status IS DISTINCT FROM 'UNAVAILABLE' OR (
    input_tokens IS NULL AND output_tokens IS NULL AND cached_input_tokens IS NULL
    AND cache_creation_tokens IS NULL AND reasoning_tokens IS NULL AND total_tokens IS NULL))
);

CREATE INDEX IF NOT EXISTS ai_usage_ledger_actor_finished_idx
  ON ai_usage_ledger (actor_id, finished_at DESC);
CREATE INDEX IF NOT EXISTS ai_usage_ledger_logical_job_started_idx
  ON ai_usage_ledger (logical_job_id, started_at);

-- +goose StatementBegin
CREATE OR REPLACE FUNCTION ai_usage_ledger_allow_final_transition() RETURNS trigger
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

CREATE OR REPLACE TRIGGER ai_usage_ledger_final_transition
  BEFORE UPDATE OR DELETE ON ai_usage_ledger
  FOR EACH ROW EXECUTE FUNCTION ai_usage_ledger_allow_final_transition();

CREATE TABLE IF NOT EXISTS local_admin_credentials (
  singleton boolean CONSTRAINT local_admin_credentials_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT local_admin_credentials_singleton_check CHECK (singleton),
  user_id uuid NOT NULL CONSTRAINT local_admin_credentials_user_id_key UNIQUE
    CONSTRAINT local_admin_credentials_user_id_fkey REFERENCES local_users (id) ON DELETE RESTRICT,
  password_hash text CONSTRAINT local_admin_credentials_password_hash_check
    CHECK (password_hash IS NULL OR btrim(password_hash) <> ''),
  session_version bigint NOT NULL DEFAULT 0
    CONSTRAINT local_admin_credentials_session_version_check CHECK (session_version >= 0),
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  CONSTRAINT local_admin_credentials_check CHECK (updated_at >= created_at)
);

CREATE TABLE IF NOT EXISTS local_admin_terms_acceptances (
  user_id uuid NOT NULL CONSTRAINT local_admin_terms_acceptances_user_id_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT,
  document_version text NOT NULL CONSTRAINT local_admin_terms_acceptances_document_version_check
    CHECK (char_length(document_version) BETWEEN 1 AND 64),
  document_sha256 text NOT NULL CONSTRAINT local_admin_terms_acceptances_document_sha256_check
    CHECK (document_sha256 ~ '^[0-9a-f]{64}$'),
  required_at timestamptz NOT NULL,
  accepted_at timestamptz,
  CONSTRAINT local_admin_terms_acceptances_pkey PRIMARY KEY (user_id, document_version),
  CONSTRAINT local_admin_terms_acceptances_check CHECK (accepted_at IS NULL OR accepted_at >= required_at)
);

CREATE UNIQUE INDEX IF NOT EXISTS local_admin_terms_acceptances_pending_user_idx
  ON local_admin_terms_acceptances (user_id) WHERE accepted_at IS NULL;

CREATE TABLE IF NOT EXISTS member_invites (
  id uuid CONSTRAINT member_invites_pkey PRIMARY KEY,
  email text NOT NULL CONSTRAINT member_invites_email_unique UNIQUE,
  local_role text NOT NULL CONSTRAINT member_invites_local_role_check
    CHECK (local_role IN ('ADMIN', 'MEMBER')),
  is_active boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL CONSTRAINT member_invites_created_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS software_update_state (
  singleton boolean CONSTRAINT software_update_state_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT software_update_state_singleton_check CHECK (singleton),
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

-- +goose Down
