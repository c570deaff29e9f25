-- +goose Up
CREATE TABLE items (
  id uuid PRIMARY KEY,
  code text NOT NULL UNIQUE CHECK (btrim(code) <> ''),
  name text NOT NULL CHECK (btrim(name) <> ''),
  description text,
  item_kind text CONSTRAINT items_item_kind_check
    CHECK (item_kind IS NULL OR item_kind IN ('SHIPMENT', 'LABOR', 'MATERIAL_AND_LABOR', 'OTHER')),
  can_quote boolean NOT NULL,
  can_use_as_bom_material boolean NOT NULL,
  is_floating_price boolean NOT NULL,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT items_can_quote_kind_check CHECK (NOT can_quote OR item_kind IS NOT NULL),
  CONSTRAINT items_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT items_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

CREATE TABLE item_price_entries (
  id uuid PRIMARY KEY,
  item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  unit text NOT NULL CHECK (btrim(unit) <> ''),
  normalized_unit text NOT NULL CHECK (btrim(normalized_unit) <> ''),
  pricing_kind text NOT NULL CHECK (pricing_kind = 'FIXED'),
  original_tax_basis text NOT NULL CHECK (original_tax_basis IN ('TAX_EXCLUSIVE', 'TAX_INCLUSIVE')),
  original_price numeric(19, 4) NOT NULL CHECK (original_price >= 0),
  normalized_net_price numeric(19, 4) NOT NULL CHECK (normalized_net_price >= 0),
  price_updated_at timestamptz NOT NULL,
  is_active boolean NOT NULL,
  created_at timestamptz NOT NULL,
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  deleted_at timestamptz,
  deleted_by uuid REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT item_price_entries_item_id_normalized_unit_key UNIQUE (item_id, normalized_unit),
  CONSTRAINT item_price_entries_updated_at_check CHECK (updated_at >= created_at),
  CONSTRAINT item_price_entries_deleted_check CHECK ((deleted_at IS NULL) = (deleted_by IS NULL))
);

-- +goose Down
DROP TABLE item_price_entries;
DROP TABLE items;
