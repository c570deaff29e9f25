-- +goose Up
-- Imports that arrive through the B2B gateway are written in the name of this inactive service
-- identity; it is never a person and cannot sign in.
INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, created_at,
                         updated_at, phone, email, is_system_administrator)
VALUES ('00000000-0000-4000-8000-000000000078', 'system:b2b-gateway', 'B2B Gateway', 'SYSTEM',
        false, clock_timestamp(), clock_timestamp(), '', '', false)
ON CONFLICT (id) DO NOTHING;

ALTER TABLE rfq_exchange_imports
  ADD COLUMN channel text NOT NULL DEFAULT 'FILE'
    CONSTRAINT rfq_exchange_imports_channel_check CHECK (channel IN ('FILE', 'GATEWAY')),
  ADD COLUMN sender_organization_id text,
  ADD COLUMN sender_installation_id text,
  ALTER COLUMN sender_confirmed_by DROP NOT NULL;

-- A file upload needs a person who vouched for the sender; a gateway import knows its sender.
ALTER TABLE rfq_exchange_imports ADD CONSTRAINT rfq_exchange_imports_source CHECK (
  (channel = 'FILE' AND sender_confirmed_by IS NOT NULL AND sender_installation_id IS NULL)
  OR (channel = 'GATEWAY' AND sender_organization_id IS NOT NULL
    AND sender_installation_id IS NOT NULL));

ALTER TABLE rfq_exchange_replies
  ADD COLUMN gateway_sent_at timestamptz,
  ADD COLUMN gateway_sent_by uuid REFERENCES local_users (id) ON DELETE RESTRICT;

-- +goose Down
-- +goose StatementBegin
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM rfq_exchange_imports WHERE channel = 'GATEWAY') THEN
    RAISE EXCEPTION 'cannot roll back the RFQ gateway while gateway imports exist';
  END IF;
END;
$$;
-- +goose StatementEnd
