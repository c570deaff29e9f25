-- +goose Up
-- +goose StatementBegin
CREATE FUNCTION reject_immutable_row_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'immutable table % does not allow %', TG_TABLE_NAME, TG_OP
    USING ERRCODE = '55000';
END;
$$;
-- +goose StatementEnd

CREATE TABLE local_users (
  id uuid CONSTRAINT local_users_pkey PRIMARY KEY,
  external_subject text NOT NULL
    CONSTRAINT local_users_external_subject_key UNIQUE
    CONSTRAINT local_users_external_subject_check CHECK (btrim(external_subject) <> ''),
  display_name text NOT NULL CONSTRAINT local_users_display_name_check CHECK (btrim(display_name) <> ''),
  local_role text NOT NULL CONSTRAINT local_users_local_role_check CHECK (btrim(local_role) <> ''),
  is_active boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  CONSTRAINT local_users_check CHECK (updated_at >= created_at)
);

CREATE TABLE quote_number_counters (
  number_date date PRIMARY KEY,
  last_sequence bigint NOT NULL CHECK (last_sequence >= 0)
);

CREATE TABLE calculation_results (
  id uuid PRIMARY KEY,
  calculation_version text NOT NULL CHECK (btrim(calculation_version) <> ''),
  result_document jsonb NOT NULL CHECK (jsonb_typeof(result_document) = 'object'),
  net_total bigint NOT NULL CHECK (net_total >= 0),
  tax_total bigint NOT NULL CHECK (tax_total >= 0),
  gross_total bigint NOT NULL CHECK (gross_total >= 0),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT calculation_results_totals_check CHECK (net_total + tax_total = gross_total)
);

-- +goose StatementBegin
CREATE FUNCTION validate_calculation_result_document() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  totals jsonb := NEW.result_document -> 'totals';
  installments jsonb := NEW.result_document -> 'installments';
  installment_sum numeric;
BEGIN
  IF totals IS NULL OR jsonb_typeof(totals) <> 'object'
     OR installments IS NULL OR jsonb_typeof(installments) <> 'array'
     OR totals -> 'netTotal' IS DISTINCT FROM to_jsonb(NEW.net_total)
     OR totals -> 'taxTotal' IS DISTINCT FROM to_jsonb(NEW.tax_total)
     OR totals -> 'grossTotal' IS DISTINCT FROM to_jsonb(NEW.gross_total) THEN
    RAISE EXCEPTION 'calculation result document does not match stored totals'
      USING ERRCODE = '23514';
  END IF;
  IF jsonb_array_length(installments) > 0 THEN
    SELECT sum((element ->> 'grossAmount')::bigint) INTO installment_sum
      FROM jsonb_array_elements(installments) AS element;
    IF installment_sum IS DISTINCT FROM NEW.gross_total THEN
      RAISE EXCEPTION 'calculation result installments do not match gross total'
        USING ERRCODE = '23514';
    END IF;
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER calculation_results_validate_document
  BEFORE INSERT ON calculation_results
  FOR EACH ROW EXECUTE FUNCTION validate_calculation_result_document();

CREATE TRIGGER calculation_results_immutable
  BEFORE UPDATE OR DELETE ON calculation_results
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE quote_cases (
  id uuid PRIMARY KEY,
  quote_number text UNIQUE CHECK (quote_number IS NULL OR btrim(quote_number) <> ''),
  customer_type text NOT NULL,
  enterprise_customer_id uuid,
  personal_customer_snapshot jsonb,
  outcome text NOT NULL DEFAULT 'IN_PROGRESS'
    CHECK (outcome IN ('IN_PROGRESS', 'WON', 'LOST', 'NO_RESPONSE', 'CANCELLED')),
  post_win_status text
    CHECK (post_win_status IS NULL OR post_win_status IN ('EXECUTING', 'PAUSED', 'TERMINATED', 'COMPLETED')),
  latest_version_id uuid,
  winning_version_id uuid,
  latest_activity_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_cases_customer_check CHECK (
    (customer_type = 'ENTERPRISE' AND enterprise_customer_id IS NOT NULL
      AND personal_customer_snapshot IS NULL)
    OR (customer_type = 'PERSONAL' AND enterprise_customer_id IS NULL
      AND personal_customer_snapshot IS NOT NULL
      AND jsonb_typeof(personal_customer_snapshot) = 'object')),
  CONSTRAINT quote_cases_outcome_winner_check CHECK (
    (outcome = 'WON' AND winning_version_id IS NOT NULL)
    OR (outcome <> 'WON' AND winning_version_id IS NULL AND post_win_status IS NULL)),
  CONSTRAINT quote_cases_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT quote_cases_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE TABLE quote_versions (
  id uuid PRIMARY KEY,
  quote_case_id uuid NOT NULL REFERENCES quote_cases (id) ON DELETE RESTRICT,
  version_no integer NOT NULL CHECK (version_no >= 1),
  base_version_id uuid CHECK (base_version_id IS NULL OR base_version_id <> id),
  calculation_result_id uuid NOT NULL UNIQUE REFERENCES calculation_results (id) ON DELETE RESTRICT,
  customer_snapshot jsonb NOT NULL CHECK (jsonb_typeof(customer_snapshot) = 'object'),
  header_snapshot jsonb NOT NULL CHECK (jsonb_typeof(header_snapshot) = 'object'),
  document jsonb NOT NULL CHECK (jsonb_typeof(document) = 'object'),
  document_schema_version text NOT NULL CHECK (btrim(document_schema_version) <> ''),
  calculation_version text NOT NULL CHECK (btrim(calculation_version) <> ''),
  net_total bigint NOT NULL CHECK (net_total >= 0),
  tax_total bigint NOT NULL CHECK (tax_total >= 0),
  gross_total bigint NOT NULL CHECK (gross_total >= 0),
  valid_until date,
  quote_date date NOT NULL,
  customer_type text NOT NULL CHECK (customer_type IN ('ENTERPRISE', 'PERSONAL')),
  customer_name text NOT NULL CHECK (btrim(customer_name) <> ''),
  enterprise_tax_id text,
  address text,
  project_name text,
  saved_at timestamptz NOT NULL,
  saved_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_versions_totals_check CHECK (net_total + tax_total = gross_total),
  CONSTRAINT quote_versions_enterprise_tax_id_check CHECK (
    (customer_type = 'ENTERPRISE') = (enterprise_tax_id IS NOT NULL)),
  CONSTRAINT quote_versions_quote_case_id_version_no_key UNIQUE (quote_case_id, version_no),
  CONSTRAINT quote_versions_id_quote_case_id_key UNIQUE (id, quote_case_id),
  CONSTRAINT quote_versions_base_version_same_case_fk FOREIGN KEY (base_version_id, quote_case_id)
    REFERENCES quote_versions (id, quote_case_id) ON DELETE RESTRICT
);

ALTER TABLE quote_cases
  ADD CONSTRAINT quote_cases_latest_version_same_case_fk FOREIGN KEY (latest_version_id, id)
    REFERENCES quote_versions (id, quote_case_id) ON DELETE RESTRICT,
  ADD CONSTRAINT quote_cases_winning_version_same_case_fk FOREIGN KEY (winning_version_id, id)
    REFERENCES quote_versions (id, quote_case_id) ON DELETE RESTRICT;

-- +goose StatementBegin
CREATE FUNCTION validate_quote_version_calculation_result() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  result calculation_results%ROWTYPE;
  totals jsonb := NEW.document -> 'totals';
BEGIN
  SELECT * INTO result FROM calculation_results WHERE id = NEW.calculation_result_id;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'calculation result % does not exist', NEW.calculation_result_id
      USING ERRCODE = '23503';
  END IF;
  IF result.calculation_version <> NEW.calculation_version
     OR result.net_total <> NEW.net_total
     OR result.tax_total <> NEW.tax_total
     OR result.gross_total <> NEW.gross_total
     OR totals IS NULL OR jsonb_typeof(totals) <> 'object'
     OR totals -> 'netTotal' IS DISTINCT FROM to_jsonb(NEW.net_total)
     OR totals -> 'taxTotal' IS DISTINCT FROM to_jsonb(NEW.tax_total)
     OR totals -> 'grossTotal' IS DISTINCT FROM to_jsonb(NEW.gross_total) THEN
    RAISE EXCEPTION 'quote version totals do not match calculation result'
      USING ERRCODE = '23514';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER quote_versions_validate_calculation_result
  BEFORE INSERT ON quote_versions
  FOR EACH ROW EXECUTE FUNCTION validate_quote_version_calculation_result();

CREATE TRIGGER quote_versions_immutable
  BEFORE UPDATE OR DELETE ON quote_versions
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE quote_drafts (
  id uuid PRIMARY KEY,
  quote_case_id uuid NOT NULL UNIQUE REFERENCES quote_cases (id) ON DELETE RESTRICT,
  base_version_id uuid,
  document jsonb NOT NULL CHECK (jsonb_typeof(document) = 'object'),
  document_schema_version text NOT NULL CHECK (btrim(document_schema_version) <> ''),
  calculation_version text NOT NULL CHECK (btrim(calculation_version) <> ''),
  revision bigint NOT NULL CHECK (revision >= 1),
  locked_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  locked_at timestamptz NOT NULL,
  last_autosaved_at timestamptz,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_drafts_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT quote_drafts_base_version_same_case_fk FOREIGN KEY (base_version_id, quote_case_id)
    REFERENCES quote_versions (id, quote_case_id) ON DELETE RESTRICT
);

CREATE TABLE quote_version_states (
  quote_version_id uuid PRIMARY KEY REFERENCES quote_versions (id) ON DELETE RESTRICT,
  voided_at timestamptz,
  voided_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  void_reason text,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT quote_version_states_void_check CHECK (
    (voided_at IS NULL AND voided_by IS NULL AND void_reason IS NULL)
    OR (voided_at IS NOT NULL AND voided_by IS NOT NULL)),
  CONSTRAINT quote_version_states_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

-- +goose StatementBegin
CREATE FUNCTION validate_quote_case_winner() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  state quote_version_states%ROWTYPE;
BEGIN
  IF NEW.winning_version_id IS NOT NULL THEN
    SELECT * INTO state FROM quote_version_states
      WHERE quote_version_id = NEW.winning_version_id FOR UPDATE;
    IF FOUND AND (state.voided_at IS NOT NULL OR state.deleted_at IS NOT NULL) THEN
      RAISE EXCEPTION 'voided or deleted quote version cannot become winning'
        USING ERRCODE = '23514';
    END IF;
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER quote_cases_validate_winner
  BEFORE INSERT OR UPDATE OF winning_version_id ON quote_cases
  FOR EACH ROW EXECUTE FUNCTION validate_quote_case_winner();

-- +goose StatementBegin
CREATE FUNCTION protect_winning_quote_version_state() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  winner uuid;
BEGIN
  SELECT c.winning_version_id INTO winner
    FROM quote_versions v JOIN quote_cases c ON c.id = v.quote_case_id
    WHERE v.id = NEW.quote_version_id
    FOR UPDATE OF c;
  IF winner = NEW.quote_version_id
     AND (NEW.voided_at IS NOT NULL OR NEW.deleted_at IS NOT NULL) THEN
    RAISE EXCEPTION 'winning quote version cannot be voided or deleted'
      USING ERRCODE = '23514';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER quote_version_states_protect_winner
  BEFORE INSERT OR UPDATE ON quote_version_states
  FOR EACH ROW EXECUTE FUNCTION protect_winning_quote_version_state();

CREATE TABLE idempotency_records (
  id uuid PRIMARY KEY,
  actor_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  http_method text NOT NULL CHECK (btrim(http_method) <> ''),
  endpoint text NOT NULL CHECK (btrim(endpoint) <> ''),
  idempotency_key text NOT NULL CHECK (btrim(idempotency_key) <> ''),
  request_hash text NOT NULL CHECK (btrim(request_hash) <> ''),
  status text NOT NULL,
  response_status integer,
  response_document jsonb,
  resource_type text,
  resource_id uuid,
  created_at timestamptz NOT NULL,
  completed_at timestamptz,
  UNIQUE (actor_id, http_method, endpoint, idempotency_key),
  CONSTRAINT idempotency_records_state_check CHECK (
    (status = 'PENDING' AND response_status IS NULL AND response_document IS NULL
      AND resource_type IS NULL AND resource_id IS NULL AND completed_at IS NULL)
    OR (status = 'COMPLETED' AND response_status BETWEEN 100 AND 599
      AND response_document IS NOT NULL AND jsonb_typeof(response_document) = 'object'
      AND resource_type IS NOT NULL AND btrim(resource_type) <> ''
      AND resource_id IS NOT NULL AND completed_at IS NOT NULL)),
  CONSTRAINT idempotency_records_completed_at_check CHECK (
    completed_at IS NULL OR completed_at >= created_at)
);

-- +goose StatementBegin
CREATE FUNCTION enforce_idempotency_record_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF OLD.status = 'COMPLETED' THEN
    RAISE EXCEPTION 'completed idempotency record is immutable' USING ERRCODE = '55000';
  END IF;
  IF NEW.id IS DISTINCT FROM OLD.id
     OR NEW.actor_id IS DISTINCT FROM OLD.actor_id
     OR NEW.http_method IS DISTINCT FROM OLD.http_method
     OR NEW.endpoint IS DISTINCT FROM OLD.endpoint
     OR NEW.idempotency_key IS DISTINCT FROM OLD.idempotency_key
     OR NEW.request_hash IS DISTINCT FROM OLD.request_hash
     OR NEW.created_at IS DISTINCT FROM OLD.created_at THEN
    RAISE EXCEPTION 'idempotency identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  IF NEW.status IS DISTINCT FROM 'COMPLETED' THEN
    RAISE EXCEPTION 'idempotency record may only transition to completed' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER idempotency_records_control_update
  BEFORE UPDATE ON idempotency_records
  FOR EACH ROW EXECUTE FUNCTION enforce_idempotency_record_update();

CREATE TRIGGER idempotency_records_reject_delete
  BEFORE DELETE ON idempotency_records
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE audit_events (
  id uuid PRIMARY KEY,
  actor_id uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  external_subject text NOT NULL CHECK (btrim(external_subject) <> ''),
  action text NOT NULL CHECK (btrim(action) <> ''),
  resource_type text NOT NULL CHECK (btrim(resource_type) <> ''),
  resource_id uuid,
  occurred_at timestamptz NOT NULL,
  request_id text,
  trace_id text,
  idempotency_key text,
  before_summary jsonb,
  after_summary jsonb,
  detail text
);

CREATE TRIGGER audit_events_immutable
  BEFORE UPDATE OR DELETE ON audit_events
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE audit_events, idempotency_records, quote_version_states, quote_drafts;
ALTER TABLE quote_cases DROP CONSTRAINT quote_cases_latest_version_same_case_fk,
  DROP CONSTRAINT quote_cases_winning_version_same_case_fk;
DROP TABLE quote_versions, quote_cases, calculation_results, quote_number_counters, local_users;
