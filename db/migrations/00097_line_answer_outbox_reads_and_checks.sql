-- +goose Up
-- Generation reads the answers already delivered for its inquiry to rebuild the conversation, and
-- the draft routes find an inquiry's draft; without this index each of them would read every
-- job the outbox has ever held.
CREATE INDEX line_gateway_answer_outbox_inquiry_idx
  ON line_gateway_answer_outbox (local_inquiry_todo_id);

-- The same test of an answer's cited sources, kept by the session once planned: the check runs on
-- every write of an answer job (claim, snapshot, draft, review, delivery), and a SQL function
-- that cannot be inlined is planned anew by each statement that calls it.
-- +goose StatementBegin
CREATE OR REPLACE FUNCTION line_gateway_answer_citation_sources_valid(value jsonb) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  RETURN jsonb_typeof(value) = 'array'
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
           OR (source ->> 'text') ~ '[\x01-\x08\x0b-\x1f\x7f-\x9f]');
END
$$;
-- +goose StatementEnd

-- +goose Down
-- +goose StatementBegin
CREATE OR REPLACE FUNCTION line_gateway_answer_citation_sources_valid(value jsonb) RETURNS boolean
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
DROP INDEX line_gateway_answer_outbox_inquiry_idx;
