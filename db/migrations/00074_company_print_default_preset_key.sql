-- +goose Up
-- The default may now be a built-in preset, which has no row to refer to, so the reference
-- becomes a key: a preset key or a user template's id as text.
ALTER TABLE company_print_defaults ADD COLUMN template_key text;
UPDATE company_print_defaults SET template_key = template_id::text;
ALTER TABLE company_print_defaults ALTER COLUMN template_key SET NOT NULL;
ALTER TABLE company_print_defaults DROP COLUMN template_id;

-- +goose Down
