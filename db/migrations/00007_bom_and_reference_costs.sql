-- +goose Up
CREATE TABLE bom_links (
  id uuid PRIMARY KEY,
  parent_item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  material_item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  mode text NOT NULL CONSTRAINT bom_links_mode_check
    CHECK (mode IN ('RELATION_ONLY', 'QUANTITY', 'COST_SHARE')),
  quantity numeric(19, 6),
  unit text,
  cost_share numeric(9, 8),
  note text,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  CONSTRAINT bom_links_parent_item_id_material_item_id_key UNIQUE (parent_item_id, material_item_id),
  CONSTRAINT bom_links_check CHECK (parent_item_id <> material_item_id),
  CONSTRAINT bom_links_check1 CHECK (
    (mode = 'RELATION_ONLY' AND quantity IS NULL AND unit IS NULL AND cost_share IS NULL)
    OR (mode = 'QUANTITY' AND quantity > 0 AND btrim(unit) <> '' AND cost_share IS NULL)
    OR (mode = 'COST_SHARE' AND quantity IS NULL AND unit IS NULL
      AND cost_share > 0 AND cost_share <= 1))
);

-- +goose StatementBegin
CREATE FUNCTION enforce_bom_cost_share_total() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  parent uuid;
  total numeric;
BEGIN
  IF TG_OP = 'DELETE' THEN
    parent := OLD.parent_item_id;
  ELSE
    parent := NEW.parent_item_id;
  END IF;
  SELECT coalesce(sum(cost_share), 0) INTO total
    FROM bom_links WHERE parent_item_id = parent AND mode = 'COST_SHARE';
  IF total > 1 THEN
    RAISE EXCEPTION 'BOM cost share exceeds 100 percent' USING ERRCODE = '23514';
  END IF;
  RETURN NULL;
END;
$$;
-- +goose StatementEnd

-- The sum is checked at commit so that one transaction may move shares between links.
CREATE CONSTRAINT TRIGGER bom_cost_share_total_check
  AFTER INSERT OR UPDATE OR DELETE ON bom_links
  DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW EXECUTE FUNCTION enforce_bom_cost_share_total();

CREATE TABLE material_reference_costs (
  material_item_id uuid PRIMARY KEY REFERENCES items (id) ON DELETE RESTRICT,
  unit text NOT NULL CHECK (btrim(unit) <> ''),
  reference_cost numeric(19, 4) NOT NULL CHECK (reference_cost >= 0),
  cost_updated_at timestamptz NOT NULL,
  note text,
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE material_reference_cost_events (
  id uuid PRIMARY KEY,
  material_item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  previous_snapshot jsonb NOT NULL,
  new_snapshot jsonb NOT NULL,
  changed_at timestamptz NOT NULL,
  changed_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TRIGGER material_reference_cost_events_immutable
  BEFORE UPDATE OR DELETE ON material_reference_cost_events
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TRIGGER material_reference_cost_events_immutable ON material_reference_cost_events;
DROP TABLE material_reference_cost_events, material_reference_costs;
DROP TRIGGER bom_cost_share_total_check ON bom_links;
DROP FUNCTION enforce_bom_cost_share_total();
DROP TABLE bom_links;
