-- +goose Up
ALTER TABLE items DROP CONSTRAINT items_item_kind_check;
ALTER TABLE items ADD CONSTRAINT items_item_kind_check CHECK (
  item_kind IS NULL
  OR item_kind IN ('SHIPMENT', 'LABOR', 'MATERIAL_AND_LABOR', 'EQUIPMENT', 'OTHER'));

-- +goose Down
ALTER TABLE items DROP CONSTRAINT items_item_kind_check;
ALTER TABLE items ADD CONSTRAINT items_item_kind_check CHECK (
  item_kind IS NULL OR item_kind IN ('SHIPMENT', 'LABOR', 'MATERIAL_AND_LABOR', 'OTHER'));
