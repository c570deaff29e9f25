-- +goose Up
CREATE SEQUENCE item_code_sequence START WITH 1 INCREMENT BY 1;

-- +goose Down
DROP SEQUENCE item_code_sequence;
