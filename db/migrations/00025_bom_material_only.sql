-- +goose Up
-- Rows written before this rule existed are left as they are; only new writes must obey it.
ALTER TABLE items ADD CONSTRAINT items_bom_material_kind_check
  CHECK (NOT can_use_as_bom_material OR item_kind = 'SHIPMENT') NOT VALID;

-- +goose StatementBegin
CREATE FUNCTION enforce_referenced_bom_material_item() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF OLD.item_kind = 'SHIPMENT'
     AND (NEW.item_kind IS DISTINCT FROM 'SHIPMENT' OR NOT NEW.can_use_as_bom_material)
     AND EXISTS (SELECT 1 FROM bom_links WHERE material_item_id = OLD.id) THEN
    RAISE EXCEPTION 'referenced BOM material must remain an eligible SHIPMENT item'
      USING ERRCODE = '23514', CONSTRAINT = 'bom_referenced_material_item_purpose_check';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

CREATE TRIGGER bom_referenced_material_item_guard
  BEFORE UPDATE OF item_kind, can_use_as_bom_material ON items
  FOR EACH ROW EXECUTE FUNCTION enforce_referenced_bom_material_item();

-- +goose StatementBegin
CREATE FUNCTION enforce_bom_link_material_item() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NOT EXISTS (
    SELECT 1 FROM items
     WHERE id = NEW.material_item_id
       AND item_kind = 'SHIPMENT'
       AND can_use_as_bom_material
       AND is_active
       AND deleted_at IS NULL) THEN
    RAISE EXCEPTION 'BOM material must be an eligible SHIPMENT item'
      USING ERRCODE = '23514', CONSTRAINT = 'bom_link_material_item_purpose_check';
  END IF;
  RETURN NEW;
END;
$$;
-- +goose StatementEnd

-- Only inserts and changes of the material are checked, so an existing link stays editable after
-- its material is deactivated.
CREATE TRIGGER bom_link_material_item_guard
  BEFORE INSERT OR UPDATE OF material_item_id ON bom_links
  FOR EACH ROW EXECUTE FUNCTION enforce_bom_link_material_item();

-- +goose Down
DROP TRIGGER bom_link_material_item_guard ON bom_links;
DROP TRIGGER bom_referenced_material_item_guard ON items;
DROP FUNCTION enforce_bom_link_material_item(), enforce_referenced_bom_material_item();
ALTER TABLE items DROP CONSTRAINT items_bom_material_kind_check;
