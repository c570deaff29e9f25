-- +goose Up
CREATE TABLE public_works_workbook_preview_rows (
  import_id uuid NOT NULL REFERENCES public_works_workbook_imports (id) ON DELETE CASCADE,
  ordinal integer NOT NULL CHECK (ordinal > 0),
  sheet_name text NOT NULL
    CHECK (sheet_name IN ('預算總表', '預算詳細表', '預算單價分析表', '預算資源統計表')),
  row_number integer NOT NULL CHECK (row_number > 0),
  cells jsonb NOT NULL CHECK (jsonb_typeof(cells) = 'array' AND jsonb_array_length(cells) > 0),
  PRIMARY KEY (import_id, ordinal),
  UNIQUE (import_id, sheet_name, row_number)
);

-- +goose Down
DROP TABLE public_works_workbook_preview_rows;
