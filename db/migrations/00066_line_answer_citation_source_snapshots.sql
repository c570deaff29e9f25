-- +goose Up
-- +goose StatementBegin
CREATE FUNCTION line_gateway_answer_citation_sources_valid(value jsonb) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
  SELECT jsonb_typeof(value) = 'array'
     AND jsonb_array_length(value) <= 12
     AND NOT EXISTS (
       SELECT 1 FROM jsonb_array_elements(value) AS source
        WHERE jsonb_typeof(source) <> 'object'
           OR (SELECT count(*) FROM jsonb_object_keys(source)) <> 4
           OR NOT (source ?& ARRAY['id', 'kind', 'label', 'text'])
           OR jsonb_typeof(source -> 'id') <> 'string'
           OR jsonb_typeof(source -> 'kind') <> 'string'
           OR jsonb_typeof(source -> 'label') <> 'string'
           OR jsonb_typeof(source -> 'text') <> 'string'
           OR (source ->> 'id') !~ '^[!-~]{1,160}$'
           OR (source ->> 'kind') NOT IN ('ITEM_REFERENCE', 'ARTICLE_PARAGRAPH')
           OR char_length(source ->> 'label') NOT BETWEEN 1 AND 300
           OR (source ->> 'label') ~ '[\x01-\x1f\x7f-\x9f]'
           OR char_length(source ->> 'text') NOT BETWEEN 1 AND 20000
           OR (source ->> 'text') ~ '[\x01-\x08\x0b-\x1f\x7f-\x9f]')
$$;
-- +goose StatementEnd

-- The snapshot keeps what a delivered answer cited even after the knowledge itself is edited.
ALTER TABLE line_gateway_answer_outbox
  ADD COLUMN citation_sources jsonb NOT NULL DEFAULT '[]'::jsonb
    CONSTRAINT line_gateway_answer_citation_sources_valid
      CHECK (line_gateway_answer_citation_sources_valid(citation_sources));

-- +goose Down
ALTER TABLE line_gateway_answer_outbox DROP COLUMN citation_sources;
DROP FUNCTION line_gateway_answer_citation_sources_valid(jsonb);
