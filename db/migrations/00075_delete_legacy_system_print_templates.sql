-- +goose Up
-- The legacy system templates stay: existing versions may still be referenced, and every reader
-- already ignores system rows.
SELECT 1;

-- +goose Down
