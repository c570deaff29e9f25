-- +goose Up
CREATE TABLE company_binding (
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
  CONSTRAINT company_binding_check CHECK (updated_at >= created_at)
);

ALTER TABLE local_users ADD COLUMN tarnvik_organization_id uuid;

-- +goose Down
ALTER TABLE local_users DROP COLUMN tarnvik_organization_id;
DROP TABLE company_binding;
