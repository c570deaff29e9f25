-- +goose Up
ALTER TABLE company_binding
  ADD COLUMN oauth_provider text,
  ADD COLUMN oauth_client_id text,
  ADD COLUMN oauth_callback_url text,
  -- A CHECK whose condition is NULL passes: a value left out must make the second branch
  -- false, or a partly filled row would be stored.
  ADD CONSTRAINT company_binding_oauth_metadata_check CHECK (
    (oauth_provider IS NULL AND oauth_client_id IS NULL AND oauth_callback_url IS NULL)
    OR COALESCE(oauth_provider = 'TARNVIK'
      AND char_length(oauth_client_id) BETWEEN 1 AND 200
      AND oauth_client_id !~ '[^!-~]'
      AND oauth_callback_url = 'https://' || hostname || '/api/auth/callback/tarnvik', false));

-- +goose Down
ALTER TABLE company_binding DROP CONSTRAINT company_binding_oauth_metadata_check,
  DROP COLUMN oauth_callback_url, DROP COLUMN oauth_client_id, DROP COLUMN oauth_provider;
