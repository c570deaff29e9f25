-- +goose Up
ALTER TABLE public_works_workbook_imports
  ADD COLUMN confirmed_at timestamptz,
  ADD COLUMN confirmed_by uuid REFERENCES local_users (id) ON DELETE RESTRICT;
ALTER TABLE public_works_workbook_imports DROP CONSTRAINT public_works_workbook_imports_status_check;
ALTER TABLE public_works_workbook_imports
  ADD CONSTRAINT public_works_workbook_imports_status_check
    CHECK (status IN ('PREVIEW', 'CONFIRMED')),
  ADD CONSTRAINT public_works_workbook_imports_confirmation_state_check CHECK (
    (status = 'PREVIEW' AND confirmed_at IS NULL AND confirmed_by IS NULL)
    OR (status = 'CONFIRMED' AND confirmed_at IS NOT NULL AND confirmed_by IS NOT NULL));

CREATE TABLE public_works_workbook_confirmations (
  id uuid PRIMARY KEY,
  import_id uuid NOT NULL UNIQUE
    REFERENCES public_works_workbook_imports (id) ON DELETE RESTRICT,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  enterprise_project_id uuid NOT NULL,
  quote_case_id uuid NOT NULL UNIQUE REFERENCES quote_cases (id) ON DELETE RESTRICT,
  response_snapshot jsonb NOT NULL CHECK (jsonb_typeof(response_snapshot) = 'object'),
  confirmed_at timestamptz NOT NULL,
  confirmed_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT public_works_workbook_confirmations_project_customer_fk
    FOREIGN KEY (enterprise_customer_id, enterprise_project_id)
    REFERENCES enterprise_projects (enterprise_customer_id, id) ON DELETE RESTRICT
);

CREATE INDEX public_works_workbook_confirmations_project_idx
  ON public_works_workbook_confirmations (enterprise_project_id, confirmed_at DESC, id);

CREATE TABLE public_works_project_extensions (
  enterprise_project_id uuid PRIMARY KEY REFERENCES enterprise_projects (id) ON DELETE RESTRICT,
  project_code text CHECK (project_code IS NULL OR btrim(project_code) <> ''),
  accounting_subject text CHECK (accounting_subject IS NULL OR btrim(accounting_subject) <> ''),
  work_location text CHECK (work_location IS NULL OR btrim(work_location) <> ''),
  agency_name text CHECK (agency_name IS NULL OR btrim(agency_name) <> ''),
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE public_works_workbook_node_mappings (
  confirmation_id uuid NOT NULL
    REFERENCES public_works_workbook_confirmations (id) ON DELETE RESTRICT,
  source_sheet text NOT NULL CHECK (btrim(source_sheet) <> ''),
  source_row integer NOT NULL CHECK (source_row > 0),
  node_id uuid NOT NULL,
  source_item_number text CHECK (source_item_number IS NULL OR btrim(source_item_number) <> ''),
  external_item_code text CHECK (external_item_code IS NULL OR btrim(external_item_code) <> ''),
  PRIMARY KEY (confirmation_id, source_sheet, source_row),
  CONSTRAINT public_works_workbook_node_mappings_confirmation_id_node_id_key
    UNIQUE (confirmation_id, node_id)
);

-- +goose Down
DROP TABLE public_works_workbook_node_mappings, public_works_project_extensions;
DROP INDEX public_works_workbook_confirmations_project_idx;
DROP TABLE public_works_workbook_confirmations;
ALTER TABLE public_works_workbook_imports
  DROP CONSTRAINT public_works_workbook_imports_confirmation_state_check,
  DROP CONSTRAINT public_works_workbook_imports_status_check;
UPDATE public_works_workbook_imports
   SET status = 'PREVIEW', confirmed_at = NULL, confirmed_by = NULL WHERE status = 'CONFIRMED';
ALTER TABLE public_works_workbook_imports
  ADD CONSTRAINT public_works_workbook_imports_status_check CHECK (status IN ('PREVIEW')),
  DROP COLUMN confirmed_by, DROP COLUMN confirmed_at;
