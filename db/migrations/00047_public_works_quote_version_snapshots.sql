-- +goose Up
CREATE TABLE public_works_quote_version_snapshots (
  quote_version_id uuid PRIMARY KEY REFERENCES quote_versions (id) ON DELETE RESTRICT,
  enterprise_project_id uuid NOT NULL REFERENCES enterprise_projects (id) ON DELETE RESTRICT,
  project_code text NOT NULL CHECK (btrim(project_code) <> ''),
  accounting_subject text NOT NULL CHECK (btrim(accounting_subject) <> ''),
  work_location text NOT NULL CHECK (btrim(work_location) <> ''),
  agency_name text CHECK (agency_name IS NULL OR btrim(agency_name) <> '')
);

-- +goose Down
DROP TABLE public_works_quote_version_snapshots;
