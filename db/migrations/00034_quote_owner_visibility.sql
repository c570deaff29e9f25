-- +goose Up
CREATE TABLE company_quote_visibility_settings (
  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
  restrict_non_admin_to_owner boolean NOT NULL DEFAULT true,
  updated_at timestamptz NOT NULL,
  updated_by uuid REFERENCES local_users (id) ON DELETE RESTRICT
);

-- Members see only their own quotes until an administrator opens the list to everyone.
INSERT INTO company_quote_visibility_settings (singleton, restrict_non_admin_to_owner, updated_at, updated_by)
VALUES (true, true, clock_timestamp(), NULL);

ALTER TABLE local_users
  ADD COLUMN phone text NOT NULL DEFAULT ''
    CONSTRAINT local_users_phone_length_check CHECK (char_length(phone) <= 100),
  ADD COLUMN email text NOT NULL DEFAULT ''
    CONSTRAINT local_users_email_length_check CHECK (char_length(email) <= 254);

ALTER TABLE quote_versions
  ADD COLUMN reporter_snapshot jsonb NOT NULL DEFAULT '{}'::jsonb
    CONSTRAINT quote_versions_reporter_snapshot_check CHECK (jsonb_typeof(reporter_snapshot) = 'object');

CREATE INDEX quote_cases_owner_activity_idx
  ON quote_cases (created_by, latest_activity_at DESC) WHERE quote_number IS NOT NULL;

-- +goose StatementBegin
CREATE FUNCTION reject_quote_case_owner_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.created_by IS DISTINCT FROM OLD.created_by THEN
    RAISE EXCEPTION 'quote case owner is immutable' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

-- Access to a quote follows its owner, so moving a case to another user would silently change
-- who may see it.
CREATE TRIGGER quote_cases_owner_immutable
  BEFORE UPDATE OF created_by ON quote_cases
  FOR EACH ROW EXECUTE FUNCTION reject_quote_case_owner_change();

-- +goose Down
DROP TRIGGER quote_cases_owner_immutable ON quote_cases;
DROP FUNCTION reject_quote_case_owner_change();
DROP INDEX quote_cases_owner_activity_idx;
ALTER TABLE quote_versions DROP COLUMN reporter_snapshot;
ALTER TABLE local_users DROP COLUMN email, DROP COLUMN phone;
DROP TABLE company_quote_visibility_settings;
