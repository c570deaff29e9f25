-- +goose Up
ALTER TABLE company_binding
  ADD COLUMN oauth_provider text,
  ADD COLUMN oauth_client_id text,
  ADD COLUMN oauth_callback_url text,
  ADD CONSTRAINT company_binding_oauth_metadata_check CHECK (
    (oauth_provider IS NULL AND oauth_client_id IS NULL AND oauth_callback_url IS NULL)
    OR (oauth_provider = 'TARNVIK'
      AND char_length(oauth_client_id) BETWEEN 1 AND 200
      AND oauth_client_id !~ '[^!-~]'
      AND oauth_callback_url = 'https://' || hostname || '/api/auth/callback/tarnvik'));

-- +goose Down
ALTER TABLE company_binding DROP CONSTRAINT company_binding_oauth_metadata_check,
  DROP COLUMN oauth_callback_url, DROP COLUMN oauth_client_id, DROP COLUMN oauth_provider;
