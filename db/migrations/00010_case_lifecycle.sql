-- +goose Up
CREATE TABLE reason_options (
  id uuid PRIMARY KEY,
  category text NOT NULL CHECK (category IN ('LOST', 'NO_RESPONSE', 'CANCELLED', 'REOPEN', 'VOID')),
  label text NOT NULL CHECK (btrim(label) <> ''),
  display_order integer NOT NULL CHECK (display_order >= 0),
  is_active boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT reason_options_category_label_key UNIQUE (category, label)
);

CREATE TABLE quote_case_events (
  id uuid PRIMARY KEY,
  quote_case_id uuid NOT NULL REFERENCES quote_cases (id) ON DELETE RESTRICT,
  event_type text NOT NULL
    CHECK (event_type IN ('OUTCOME_CHANGED', 'REOPENED', 'POST_WIN_STATUS_CHANGED')),
  previous_value jsonb NOT NULL CHECK (jsonb_typeof(previous_value) = 'object'),
  new_value jsonb NOT NULL CHECK (jsonb_typeof(new_value) = 'object'),
  reason_option_id uuid REFERENCES reason_options (id) ON DELETE RESTRICT,
  reason_label_snapshot text,
  detail text,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TRIGGER quote_case_events_immutable
  BEFORE UPDATE OR DELETE ON quote_case_events
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE payment_reminders (
  id uuid PRIMARY KEY,
  quote_case_id uuid NOT NULL REFERENCES quote_cases (id) ON DELETE RESTRICT,
  winning_version_id uuid NOT NULL,
  installment_row_id uuid NOT NULL,
  expected_on date NOT NULL,
  note text,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT payment_reminders_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL)),
  UNIQUE (quote_case_id, winning_version_id, installment_row_id),
  CONSTRAINT payment_reminders_winning_version_same_case_fk
    FOREIGN KEY (winning_version_id, quote_case_id)
    REFERENCES quote_versions (id, quote_case_id) ON DELETE RESTRICT
);

-- +goose StatementBegin
CREATE FUNCTION validate_payment_reminder() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NOT EXISTS (
    SELECT 1
      FROM quote_cases c
      JOIN quote_versions v ON v.id = c.winning_version_id AND v.quote_case_id = c.id
      CROSS JOIN LATERAL jsonb_array_elements(
        CASE WHEN jsonb_typeof(v.document -> 'installments') = 'array'
             THEN v.document -> 'installments' ELSE '[]'::jsonb END) AS installment
     WHERE c.id = NEW.quote_case_id
       AND c.outcome = 'WON'
       AND c.winning_version_id = NEW.winning_version_id
       AND installment ->> 'id' = NEW.installment_row_id::text) THEN
    RAISE EXCEPTION 'Payment reminder does not match winning installment' USING ERRCODE = '23514';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER payment_reminder_validation
  BEFORE INSERT OR UPDATE ON payment_reminders
  FOR EACH ROW EXECUTE FUNCTION validate_payment_reminder();

-- +goose Down
DROP TABLE payment_reminders, quote_case_events, reason_options;
DROP FUNCTION validate_payment_reminder();
