-- +goose Up
CREATE TABLE public_works_workbook_imports (
  id uuid PRIMARY KEY,
  original_filename text NOT NULL CHECK (btrim(original_filename) <> ''),
  sha256 text NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$'),
  contract_id text NOT NULL CONSTRAINT public_works_workbook_imports_contract_id_check
    CHECK (contract_id IN ('PCCES_BUDGET_WORKBOOK_V1')),
  raw_workbook bytea NOT NULL CHECK (octet_length(raw_workbook) BETWEEN 1 AND 20971520),
  preview jsonb NOT NULL CHECK (jsonb_typeof(preview) = 'object'),
  status text NOT NULL CONSTRAINT public_works_workbook_imports_status_check
    CHECK (status IN ('PREVIEW')),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE INDEX public_works_workbook_imports_creator_created_idx
  ON public_works_workbook_imports (created_by, created_at DESC, id);

-- +goose Down
DROP TABLE public_works_workbook_imports;
