-- +goose Up
CREATE TABLE print_image_assets (
  id uuid PRIMARY KEY,
  name text NOT NULL CHECK (btrim(name) <> '') CHECK (length(name) <= 100),
  mime_type text NOT NULL CHECK (mime_type = 'image/png'),
  image_data bytea NOT NULL CHECK (octet_length(image_data) BETWEEN 8 AND 10485760),
  pixel_width integer NOT NULL CHECK (pixel_width BETWEEN 1 AND 10000),
  pixel_height integer NOT NULL CHECK (pixel_height BETWEEN 1 AND 10000),
  created_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL,
  -- Widened before multiplying: two in-range integers can overflow 32 bits.
  CONSTRAINT print_image_assets_pixel_area_check
    CHECK (pixel_width::bigint * pixel_height::bigint <= 40000000)
);

CREATE TRIGGER print_image_assets_immutable
  BEFORE UPDATE OR DELETE ON print_image_assets
  FOR EACH ROW EXECUTE FUNCTION reject_immutable_row_change();

-- +goose Down
DROP TABLE print_image_assets;
