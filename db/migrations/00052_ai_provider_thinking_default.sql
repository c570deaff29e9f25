-- +goose Up
ALTER TABLE ai_provider_configuration ALTER COLUMN disable_thinking SET DEFAULT true;

-- Only a row nobody has configured yet takes the new default; a saved choice is kept.
UPDATE ai_provider_configuration
   SET disable_thinking = true
 WHERE singleton AND NOT enabled AND endpoint = '' AND model = ''
   AND updated_at IS NULL AND updated_by IS NULL;

-- +goose Down
UPDATE ai_provider_configuration
   SET disable_thinking = false
 WHERE singleton AND NOT enabled AND endpoint = '' AND model = ''
   AND updated_at IS NULL AND updated_by IS NULL;
ALTER TABLE ai_provider_configuration ALTER COLUMN disable_thinking SET DEFAULT false;
