-- +goose Up
CREATE TABLE item_photos (
  item_id uuid NOT NULL REFERENCES items (id) ON DELETE RESTRICT,
  slot smallint NOT NULL CHECK (slot IN (1, 2)),
  mime_type text NOT NULL CHECK (mime_type IN ('image/jpeg', 'image/png')),
  content bytea NOT NULL CHECK (octet_length(content) BETWEEN 1 AND 1048576),
  pixel_width integer NOT NULL CHECK (pixel_width BETWEEN 1 AND 10000),
  pixel_height integer NOT NULL CHECK (pixel_height BETWEEN 1 AND 10000),
  updated_at timestamptz NOT NULL,
  updated_by uuid NOT NULL REFERENCES local_users (id) ON DELETE RESTRICT,
  PRIMARY KEY (item_id, slot),
  -- Widened before multiplying: two in-range integers can overflow 32 bits.
  CONSTRAINT item_photos_pixel_area_check
    CHECK (pixel_width::bigint * pixel_height::bigint <= 40000000)
);

-- +goose Down
DROP TABLE item_photos;
