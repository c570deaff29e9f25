-- +goose Up
ALTER TABLE company_print_profiles
  ADD COLUMN ui_palette text NOT NULL DEFAULT 'INDIGO'
    CONSTRAINT company_print_profiles_ui_palette_check CHECK (ui_palette IN (
      'CORAL', 'RED', 'ORANGE', 'AMBER', 'OLIVE', 'GREEN', 'EMERALD', 'TEAL', 'CYAN', 'BLUE',
      'INDIGO', 'PURPLE', 'MAGENTA', 'ROSE', 'BROWN', 'CHARCOAL', 'SLATE', 'WARM_GRAY'));

-- +goose Down
ALTER TABLE company_print_profiles DROP COLUMN ui_palette;
