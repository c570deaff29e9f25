-- +goose Up
CREATE TABLE company_print_defaults (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  template_id uuid NOT NULL REFERENCES web_print_templates (id) ON DELETE RESTRICT,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE company_print_defaults;
