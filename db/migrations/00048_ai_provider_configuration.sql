-- +goose Up
CREATE TABLE ai_provider_configuration (
  singleton boolean CONSTRAINT ai_provider_configuration_pkey PRIMARY KEY DEFAULT true
    CONSTRAINT ai_provider_configuration_singleton_check CHECK (singleton),
  enabled boolean NOT NULL DEFAULT false,
  adapter text NOT NULL DEFAULT 'OPENAI_COMPATIBLE'
    CONSTRAINT ai_provider_configuration_adapter_check CHECK (adapter IN ('OPENAI_COMPATIBLE')),
  endpoint text NOT NULL DEFAULT '',
  model text NOT NULL DEFAULT '',
  authentication_mode text NOT NULL DEFAULT 'NONE'
    CONSTRAINT ai_provider_configuration_authentication_mode_check
      CHECK (authentication_mode IN ('NONE', 'BEARER_API_KEY')),
  has_api_key boolean NOT NULL DEFAULT false,
  structured_text_verified_at timestamptz,
  structured_image_verified_at timestamptz,
  updated_at timestamptz,
  updated_by uuid CONSTRAINT ai_provider_configuration_updated_by_fkey
    REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT ai_provider_configuration_check CHECK ((updated_at IS NULL) = (updated_by IS NULL)),
  -- A provider is switched on only after a structured-text call against it succeeded.
  CONSTRAINT ai_provider_configuration_check1 CHECK (
    NOT enabled OR (btrim(endpoint) <> '' AND btrim(model) <> ''
      AND structured_text_verified_at IS NOT NULL))
);

INSERT INTO ai_provider_configuration
  (singleton, enabled, adapter, endpoint, model, authentication_mode, has_api_key,
   structured_text_verified_at, structured_image_verified_at, updated_at, updated_by)
VALUES (true, false, 'OPENAI_COMPATIBLE', '', '', 'NONE', false, NULL, NULL, NULL, NULL)
ON CONFLICT (singleton) DO NOTHING;

-- +goose Down
DROP TABLE ai_provider_configuration;
