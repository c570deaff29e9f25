-- +goose Up
ALTER TABLE line_gateway_answer_outbox
  ADD COLUMN citations jsonb NOT NULL DEFAULT '[]'::jsonb
    CONSTRAINT line_gateway_answer_outbox_citations_check CHECK (jsonb_typeof(citations) = 'array');

-- +goose Down
ALTER TABLE line_gateway_answer_outbox DROP COLUMN citations;
