-- +goose Up
CREATE TABLE web_print_template_image_overlays (
  id uuid PRIMARY KEY,
  template_id uuid NOT NULL REFERENCES web_print_templates (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL
);

-- +goose Down
DROP TABLE web_print_template_image_overlays;
