-- +goose Up
ALTER TABLE line_gateway_answer_outbox
  ADD COLUMN retrieval_snapshot jsonb,
  ADD COLUMN retrieval_snapshot_id uuid,
  ADD COLUMN retrieval_snapshot_contract_version text,
  ADD COLUMN retrieval_generation bigint,
  ADD COLUMN retrieval_query_intent_hash text,
  ADD COLUMN retrieval_source_conversation_hash text;

-- The copied columns must agree with the stored snapshot, so queries on them never see a
-- snapshot other than the one the answer used. The retrieval generation must be written in
-- digits only: a fraction or exponent would compare equal as a number but is not a generation.
ALTER TABLE line_gateway_answer_outbox
  ADD CONSTRAINT line_gateway_answer_retrieval_snapshot_check CHECK (
    (retrieval_snapshot IS NULL AND retrieval_snapshot_id IS NULL
      AND retrieval_snapshot_contract_version IS NULL AND retrieval_generation IS NULL
      AND retrieval_query_intent_hash IS NULL AND retrieval_source_conversation_hash IS NULL)
    OR coalesce(
      jsonb_typeof(retrieval_snapshot) = 'object'
      AND retrieval_snapshot_id IS NOT NULL
      AND btrim(retrieval_snapshot_contract_version) <> ''
      AND retrieval_generation > 0
      AND retrieval_query_intent_hash ~ '^sha256:[0-9a-f]{64}$'
      AND retrieval_source_conversation_hash ~ '^sha256:[0-9a-f]{64}$'
      AND jsonb_typeof(retrieval_snapshot -> 'retrievalSnapshotId') = 'string'
      AND (retrieval_snapshot ->> 'retrievalSnapshotId')
        ~ '^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$'
      AND lower(retrieval_snapshot ->> 'retrievalSnapshotId') = retrieval_snapshot_id::text
      AND jsonb_typeof(retrieval_snapshot -> 'contractVersion') = 'string'
      AND retrieval_snapshot ->> 'contractVersion' = retrieval_snapshot_contract_version
      AND jsonb_typeof(retrieval_snapshot -> 'retrievalGeneration') = 'number'
      AND (retrieval_snapshot -> 'retrievalGeneration')::text ~ '^[0-9]+$'
      AND (retrieval_snapshot -> 'retrievalGeneration')::text = retrieval_generation::text
      AND jsonb_typeof(retrieval_snapshot -> 'queryIntentHash') = 'string'
      AND retrieval_snapshot ->> 'queryIntentHash' = retrieval_query_intent_hash
      AND jsonb_typeof(retrieval_snapshot -> 'sourceConversationHash') = 'string'
      AND retrieval_snapshot ->> 'sourceConversationHash' = retrieval_source_conversation_hash,
      false));

-- +goose Down
ALTER TABLE line_gateway_answer_outbox DROP CONSTRAINT line_gateway_answer_retrieval_snapshot_check,
  DROP COLUMN retrieval_source_conversation_hash, DROP COLUMN retrieval_query_intent_hash,
  DROP COLUMN retrieval_generation, DROP COLUMN retrieval_snapshot_contract_version,
  DROP COLUMN retrieval_snapshot_id, DROP COLUMN retrieval_snapshot;
