-- +goose Up
ALTER TABLE company_print_profiles
  ADD COLUMN invoice_stamp_data bytea,
  ADD COLUMN invoice_stamp_width_mm double precision,
  ADD CONSTRAINT company_print_profiles_invoice_stamp_check CHECK (
    (invoice_stamp_data IS NULL AND invoice_stamp_width_mm IS NULL)
    OR (invoice_stamp_data IS NOT NULL AND invoice_stamp_width_mm IS NOT NULL
      AND octet_length(invoice_stamp_data) BETWEEN 8 AND 2097152
      AND invoice_stamp_width_mm BETWEEN 1 AND 500));

ALTER TABLE web_print_template_line_layers
  ADD COLUMN print_image_asset_id uuid REFERENCES print_image_assets (id) ON DELETE RESTRICT;

ALTER TABLE web_print_template_image_overlays
  ADD COLUMN print_image_asset_id uuid REFERENCES print_image_assets (id) ON DELETE RESTRICT;

-- +goose Down
ALTER TABLE web_print_template_image_overlays DROP COLUMN print_image_asset_id;
ALTER TABLE web_print_template_line_layers DROP COLUMN print_image_asset_id;
ALTER TABLE company_print_profiles DROP CONSTRAINT company_print_profiles_invoice_stamp_check,
  DROP COLUMN invoice_stamp_width_mm, DROP COLUMN invoice_stamp_data;
