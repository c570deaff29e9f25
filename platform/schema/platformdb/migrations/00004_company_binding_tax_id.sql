-- +goose Up
ALTER TABLE company_binding
  ADD COLUMN IF NOT EXISTS tax_id text CONSTRAINT company_binding_tax_id_check
    CHECK (tax_id ~ '^[0-9]{8}$');

-- +goose Down
ALTER TABLE company_binding DROP COLUMN IF EXISTS tax_id;
