-- +goose Up
-- Projects made before quote formats existed are ordinary quotes.
ALTER TABLE enterprise_projects
  ADD COLUMN varnestra_format text NOT NULL DEFAULT 'STANDARD'
    CONSTRAINT enterprise_projects_varnestra_format_check
      CHECK (varnestra_format IN ('STANDARD', 'PCCES'));

-- +goose Down
ALTER TABLE enterprise_projects DROP COLUMN varnestra_format;
