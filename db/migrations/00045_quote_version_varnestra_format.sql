-- +goose Up
-- Versions saved before this step were all ordinary quotes; afterwards every save must name its
-- format, so the default exists only while the column is added.
ALTER TABLE quote_versions
  ADD COLUMN varnestra_format text NOT NULL DEFAULT 'STANDARD'
    CONSTRAINT quote_versions_varnestra_format_check CHECK (varnestra_format IN ('STANDARD', 'PCCES'));
ALTER TABLE quote_versions ALTER COLUMN varnestra_format DROP DEFAULT;

-- +goose Down
ALTER TABLE quote_versions DROP COLUMN varnestra_format;
