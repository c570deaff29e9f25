-- +goose Up
-- Layouts are now whole print specifications; the overlay design these tables served is gone.
DROP TABLE web_print_template_text_overlays;
DROP TABLE web_print_template_image_overlays;
DROP TABLE web_print_template_line_layers;

-- +goose Down
