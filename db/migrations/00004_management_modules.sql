-- +goose Up
CREATE TABLE customer_levels (
  id uuid PRIMARY KEY,
  code text NOT NULL UNIQUE CHECK (btrim(code) <> ''),
  name text NOT NULL CHECK (btrim(name) <> ''),
  display_order integer NOT NULL CHECK (display_order >= 0),
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT customer_levels_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE TABLE customer_level_rule_versions (
  id uuid PRIMARY KEY,
  customer_level_id uuid NOT NULL REFERENCES customer_levels (id) ON DELETE RESTRICT,
  version_no integer NOT NULL CHECK (version_no >= 1),
  rule_text text NOT NULL CHECK (btrim(rule_text) <> ''),
  effective_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT customer_level_rule_versions_customer_level_id_version_no_key
    UNIQUE (customer_level_id, version_no)
);

CREATE TRIGGER customer_level_rule_versions_immutable
  BEFORE UPDATE OR DELETE ON customer_level_rule_versions
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE enterprise_customer_aliases (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  alias text NOT NULL CHECK (btrim(alias) <> ''),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT enterprise_customer_aliases_enterprise_customer_id_alias_key
    UNIQUE (enterprise_customer_id, alias)
);

CREATE TABLE enterprise_contacts (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  name text NOT NULL CHECK (btrim(name) <> ''),
  title text,
  phone text,
  email text,
  note text,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE enterprise_addresses (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  address_type text NOT NULL CHECK (btrim(address_type) <> ''),
  address text NOT NULL CHECK (btrim(address) <> ''),
  note text,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE enterprise_customer_level_assignments (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid NOT NULL REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  customer_level_id uuid NOT NULL REFERENCES customer_levels (id) ON DELETE RESTRICT,
  assigned_at timestamptz NOT NULL,
  assigned_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  ended_at timestamptz,
  ended_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT enterprise_customer_level_assignments_ended_check
    CHECK ((ended_at IS NULL) = (ended_by IS NULL))
);

CREATE UNIQUE INDEX enterprise_customer_current_level_unique
  ON enterprise_customer_level_assignments (enterprise_customer_id) WHERE ended_at IS NULL;

CREATE TABLE item_price_change_events (
  id uuid PRIMARY KEY,
  item_price_entry_id uuid NOT NULL REFERENCES item_price_entries (id) ON DELETE RESTRICT,
  previous_original_tax_basis text NOT NULL
    CHECK (previous_original_tax_basis IN ('TAX_EXCLUSIVE', 'TAX_INCLUSIVE')),
  previous_original_price numeric(19, 4) NOT NULL CHECK (previous_original_price >= 0),
  previous_normalized_net_price numeric(19, 4) NOT NULL CHECK (previous_normalized_net_price >= 0),
  new_original_tax_basis text NOT NULL
    CHECK (new_original_tax_basis IN ('TAX_EXCLUSIVE', 'TAX_INCLUSIVE')),
  new_original_price numeric(19, 4) NOT NULL CHECK (new_original_price >= 0),
  new_normalized_net_price numeric(19, 4) NOT NULL CHECK (new_normalized_net_price >= 0),
  change_reason text,
  changed_at timestamptz NOT NULL,
  changed_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  batch_id uuid
);

CREATE TRIGGER item_price_change_events_immutable
  BEFORE UPDATE OR DELETE ON item_price_change_events
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE inquiry_todos (
  id uuid PRIMARY KEY,
  enterprise_customer_id uuid REFERENCES enterprise_customers (id) ON DELETE RESTRICT,
  personal_customer_snapshot jsonb,
  title text NOT NULL CHECK (btrim(title) <> ''),
  status text NOT NULL CHECK (status IN ('NEEDS_FOLLOW_UP', 'WAITING_CUSTOMER', 'READY_TO_QUOTE',
                                         'QUOTE_CREATED', 'NO_RESPONSE', 'CANCELLED')),
  missing_information text,
  questions text,
  next_follow_up_on date,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT inquiry_todos_customer_check CHECK (
    (enterprise_customer_id IS NOT NULL AND personal_customer_snapshot IS NULL)
    OR (enterprise_customer_id IS NULL AND personal_customer_snapshot IS NOT NULL
      AND jsonb_typeof(personal_customer_snapshot) = 'object')),
  CONSTRAINT inquiry_todos_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE INDEX inquiry_todos_status_follow_up_idx
  ON inquiry_todos (status, next_follow_up_on) WHERE deleted_at IS NULL;

CREATE TABLE inquiry_entries (
  id uuid PRIMARY KEY,
  inquiry_todo_id uuid NOT NULL REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  entry_no bigint NOT NULL CHECK (entry_no >= 1),
  entry_type text NOT NULL CHECK (entry_type IN ('ORIGINAL_INQUIRY', 'CUSTOMER_SUPPLEMENT',
                                                 'USER_NOTE', 'USER_CORRECTION')),
  content text NOT NULL CHECK (btrim(content) <> ''),
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT inquiry_entries_inquiry_todo_id_entry_no_key UNIQUE (inquiry_todo_id, entry_no)
);

CREATE TRIGGER inquiry_entries_immutable
  BEFORE UPDATE OR DELETE ON inquiry_entries
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

CREATE TABLE inquiry_status_events (
  id uuid PRIMARY KEY,
  inquiry_todo_id uuid NOT NULL REFERENCES inquiry_todos (id) ON DELETE RESTRICT,
  previous_status text CHECK (previous_status IS NULL OR previous_status IN (
    'NEEDS_FOLLOW_UP', 'WAITING_CUSTOMER', 'READY_TO_QUOTE', 'QUOTE_CREATED', 'NO_RESPONSE',
    'CANCELLED')),
  new_status text NOT NULL CHECK (new_status IN ('NEEDS_FOLLOW_UP', 'WAITING_CUSTOMER',
    'READY_TO_QUOTE', 'QUOTE_CREATED', 'NO_RESPONSE', 'CANCELLED')),
  note text,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TRIGGER inquiry_status_events_immutable
  BEFORE UPDATE OR DELETE ON inquiry_status_events
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE inquiry_status_events, inquiry_entries, inquiry_todos, item_price_change_events,
  enterprise_customer_level_assignments, enterprise_addresses, enterprise_contacts,
  enterprise_customer_aliases, customer_level_rule_versions, customer_levels;
