-- +goose Up
CREATE TABLE company_print_profiles (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  legal_name text NOT NULL CHECK (btrim(legal_name) <> ''),
  tax_id text NOT NULL CHECK (tax_id ~ '^[0-9]{8}$'),
  address text,
  phone text,
  email text,
  logo_mime_type text,
  logo_data bytea,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  CONSTRAINT company_print_profiles_logo_check CHECK (
    (logo_mime_type IS NULL AND logo_data IS NULL)
    OR (logo_mime_type IN ('image/png', 'image/jpeg') AND logo_data IS NOT NULL
      AND octet_length(logo_data) BETWEEN 1 AND 2097152))
);

CREATE TABLE web_print_templates (
  id uuid PRIMARY KEY,
  name text NOT NULL CHECK (btrim(name) <> ''),
  is_system boolean NOT NULL,
  created_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  CONSTRAINT web_print_templates_system_creator_check CHECK (
    (is_system AND created_by IS NULL) OR (NOT is_system AND created_by IS NOT NULL)),
  CONSTRAINT web_print_templates_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE UNIQUE INDEX web_print_templates_active_name_unique
  ON web_print_templates (lower(name)) WHERE deleted_at IS NULL;

CREATE TABLE web_print_template_versions (
  id uuid PRIMARY KEY,
  template_id uuid NOT NULL REFERENCES web_print_templates (id) ON DELETE RESTRICT,
  version_no integer NOT NULL CHECK (version_no >= 1),
  schema_version text NOT NULL CHECK (schema_version = 'varnestra-web-print-v1'),
  html_template text NOT NULL CHECK (btrim(html_template) <> ''),
  css text NOT NULL CHECK (btrim(css) <> ''),
  content_sha256 text NOT NULL CHECK (content_sha256 ~ '^sha256:[a-f0-9]{64}$'),
  base_version_id uuid REFERENCES web_print_template_versions (id) ON DELETE RESTRICT,
  source_ai_job_id uuid UNIQUE REFERENCES ai_jobs (id) ON DELETE RESTRICT,
  created_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL,
  CONSTRAINT web_print_template_versions_template_id_version_no_key UNIQUE (template_id, version_no)
);

CREATE TRIGGER web_print_template_versions_immutable
  BEFORE UPDATE OR DELETE ON web_print_template_versions
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

ALTER TABLE ai_jobs DROP CONSTRAINT ai_jobs_task_type_check;
ALTER TABLE ai_jobs ADD CONSTRAINT ai_jobs_task_type_check
  CHECK (task_type IN ('INQUIRY_DECOMPOSE', 'MATERIAL_IMPACT_CANDIDATES', 'DISCOUNT_SUGGESTIONS',
                       'WEB_PRINT_CANDIDATE'));
ALTER TABLE ai_jobs
  ADD COLUMN requested_by uuid CONSTRAINT ai_jobs_requested_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT;

INSERT INTO web_print_templates (id, name, is_system, created_by, created_at)
VALUES ('7d1f0c52-3a61-4c7e-9a10-000000000001', '灰階 01', true, NULL, now());

INSERT INTO web_print_template_versions
  (id, template_id, version_no, schema_version, html_template, css, content_sha256,
   base_version_id, source_ai_job_id, created_by, created_at)
SELECT gen_random_uuid(), '7d1f0c52-3a61-4c7e-9a10-000000000001', 1, 'varnestra-web-print-v1',
       s.html, s.css, 'sha256:' || encode(sha256(convert_to(s.html || s.css, 'UTF8')), 'hex'),
       NULL, NULL, NULL, now()
  FROM (VALUES (
    '<article class="quote"><header data-slot="seller"></header><section data-slot="customer"></section><table data-slot="lines"></table><footer data-slot="totals"></footer></article>',
    '.quote{font-family:sans-serif;color:#222}.quote table{width:100%;border-collapse:collapse}'
  )) AS s (html, css);

-- +goose Down
DROP TABLE web_print_template_versions, web_print_templates, company_print_profiles;
ALTER TABLE ai_jobs DROP COLUMN requested_by;
