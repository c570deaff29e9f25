-- +goose Up
ALTER TABLE enterprise_contacts
  ADD CONSTRAINT enterprise_contacts_customer_id_id_unique UNIQUE (enterprise_customer_id, id);

CREATE TABLE enterprise_projects (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  name text NOT NULL CHECK (btrim(name) <> ''),
  responsible_contact_id uuid NOT NULL,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT enterprise_projects_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT enterprise_projects_enterprise_customer_id_id_key UNIQUE (enterprise_customer_id, id),
  CONSTRAINT enterprise_projects_responsible_contact_same_customer_fk
    FOREIGN KEY (enterprise_customer_id, responsible_contact_id)
    REFERENCES enterprise_contacts (enterprise_customer_id, id) ON DELETE RESTRICT
);

-- Names differing only in letter case or surrounding blanks would look like the same project.
CREATE UNIQUE INDEX enterprise_projects_customer_name_unique
  ON enterprise_projects (enterprise_customer_id, lower(btrim(name)));

ALTER TABLE quote_cases
  ADD COLUMN enterprise_project_id uuid,
  ADD CONSTRAINT quote_cases_enterprise_project_same_customer_fk
    FOREIGN KEY (enterprise_customer_id, enterprise_project_id)
    REFERENCES enterprise_projects (enterprise_customer_id, id) ON DELETE RESTRICT,
  ADD CONSTRAINT quote_cases_enterprise_project_customer_type_check
    CHECK (enterprise_project_id IS NULL OR customer_type = 'ENTERPRISE');

CREATE INDEX quote_cases_enterprise_project_idx
  ON quote_cases (enterprise_project_id) WHERE enterprise_project_id IS NOT NULL;

-- +goose Down
DROP INDEX quote_cases_enterprise_project_idx;
ALTER TABLE quote_cases DROP COLUMN enterprise_project_id;
DROP TABLE enterprise_projects;
ALTER TABLE enterprise_contacts DROP CONSTRAINT enterprise_contacts_customer_id_id_unique;
