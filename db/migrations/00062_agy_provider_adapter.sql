-- +goose Up
ALTER TABLE ai_provider_configuration DROP CONSTRAINT ai_provider_configuration_adapter_check;
ALTER TABLE ai_provider_configuration ADD CONSTRAINT ai_provider_configuration_adapter_check
  CHECK (adapter IN ('OPENAI_COMPATIBLE', 'OMNIROUTE', 'AGY_CLI'));

-- +goose Down
UPDATE ai_provider_configuration
   SET adapter = 'OPENAI_COMPATIBLE', enabled = false, endpoint = '', model = '',
       structured_text_verified_at = NULL, structured_image_verified_at = NULL
 WHERE adapter = 'AGY_CLI';
ALTER TABLE ai_provider_configuration DROP CONSTRAINT ai_provider_configuration_adapter_check;
ALTER TABLE ai_provider_configuration ADD CONSTRAINT ai_provider_configuration_adapter_check
  CHECK (adapter IN ('OPENAI_COMPATIBLE', 'OMNIROUTE'));
