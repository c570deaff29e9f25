-- +goose Up
ALTER TABLE rfq_exchange_imports ADD COLUMN buyer_verified boolean NOT NULL DEFAULT false;

-- +goose Down
ALTER TABLE rfq_exchange_imports DROP COLUMN buyer_verified;
