-- +goose Up
ALTER TABLE ai_provider_configuration ADD COLUMN disable_thinking boolean NOT NULL DEFAULT false;

-- +goose Down
ALTER TABLE ai_provider_configuration DROP COLUMN disable_thinking;
