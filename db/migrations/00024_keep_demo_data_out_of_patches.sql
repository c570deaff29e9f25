-- +goose Up
-- Demonstration data is installed by its own installer on first setup, never by a schema
-- migration, so upgrading a live installation can never add sample customers or quotes.
SELECT 1;

-- +goose Down
