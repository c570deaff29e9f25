-- Exercises the rules that the migrations put into the database itself (triggers, checks and
-- seeded rows), against a copy of a fully migrated database. Any failed expectation raises and
-- stops psql.
\set ON_ERROR_STOP 1
\o /dev/null

-- expect_error runs a statement that must fail with the given SQLSTATE and a message matching
-- the given pattern; a success or any other error is itself an error.
CREATE FUNCTION pg_temp.expect_error(stmt text, state text, pattern text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  failed boolean := false;
BEGIN
  BEGIN
    EXECUTE stmt;
  EXCEPTION WHEN OTHERS THEN
    failed := true;
    IF SQLSTATE <> state OR SQLERRM !~ pattern THEN
      RAISE EXCEPTION 'statement % failed with % "%", expected % matching "%"',
        stmt, SQLSTATE, SQLERRM, state, pattern;
    END IF;
  END;
  IF NOT failed THEN
    RAISE EXCEPTION 'statement % succeeded, expected % matching "%"', stmt, state, pattern;
  END IF;
END;
$$;

CREATE FUNCTION pg_temp.expect(ok boolean, what text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  IF ok IS DISTINCT FROM true THEN
    RAISE EXCEPTION 'expectation failed: %', what;
  END IF;
END;
$$;

-- Seeded rows.
SELECT pg_temp.expect((SELECT count(*) = 1 FROM local_users WHERE
  id = '00000000-0000-4000-8000-000000000055' AND external_subject = 'system:line-sync'
  AND display_name = 'LINE sync service' AND local_role = 'SYSTEM' AND NOT is_active
  AND NOT is_system_administrator AND phone = '' AND email = ''), 'LINE sync service user');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM local_users WHERE
  id = '00000000-0000-4000-8000-000000000078' AND external_subject = 'system:b2b-gateway'
  AND display_name = 'B2B Gateway' AND local_role = 'SYSTEM' AND NOT is_active
  AND NOT is_system_administrator AND phone = '' AND email = ''), 'B2B gateway user');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM ai_provider_configuration WHERE singleton
  AND NOT enabled AND adapter = 'OPENAI_COMPATIBLE' AND disable_thinking AND updated_at IS NULL),
  'AI provider row');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM software_update_state
  WHERE release_state = 'NOT_CHECKED' AND release_envelope IS NULL), 'software update row');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM company_quote_visibility_settings
  WHERE restrict_non_admin_to_owner AND updated_by IS NULL), 'quote visibility row');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM public_works_settings WHERE NOT enabled),
  'public works row');
SELECT pg_temp.expect((SELECT count(*) = 1 FROM line_sync_settings
  WHERE reply_mode = 'DISABLED' AND NOT auto_reply_enabled), 'LINE sync settings row');
SELECT pg_temp.expect((SELECT count(*) = 20 FROM web_print_templates
  WHERE is_system AND created_by IS NULL), 'twenty legacy system print templates');
SELECT pg_temp.expect((SELECT count(*) = 83 FROM web_print_template_versions), '83 legacy versions');
SELECT pg_temp.expect((SELECT array_agg(n ORDER BY n) = ARRAY[4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
  4, 4, 4, 4, 4, 4, 4, 7]::bigint[] FROM (SELECT count(*) AS n FROM web_print_template_versions
  GROUP BY template_id) c), 'seven versions for the first template, four for the others');
SELECT pg_temp.expect((SELECT bool_and((v.version_no = 1) = (v.base_version_id IS NULL)
    AND (v.base_version_id IS NULL OR b.version_no = v.version_no - 1))
  FROM web_print_template_versions v
  LEFT JOIN web_print_template_versions b ON b.id = v.base_version_id AND b.template_id = v.template_id),
  'legacy versions chained to their predecessor');

-- Fixtures.
INSERT INTO local_users (id, external_subject, display_name, local_role, created_at, updated_at)
VALUES ('10000000-0000-4000-8000-000000000001', 'tarnvik:owner', 'Owner', 'MEMBER', now(), now()),
       ('10000000-0000-4000-8000-000000000002', 'tarnvik:other', 'Other', 'ADMIN', now(), now());
INSERT INTO calculation_results (id, calculation_version, result_document, net_total, tax_total,
                                 gross_total, created_at, created_by)
VALUES ('20000000-0000-4000-8000-000000000001', 'varnestra-v1',
        '{"totals": {"netTotal": 1000, "taxTotal": 50, "grossTotal": 1050},
          "installments": [{"id": "30000000-0000-4000-8000-000000000001", "grossAmount": 1050}]}',
        1000, 50, 1050, now(), '10000000-0000-4000-8000-000000000001');
INSERT INTO quote_cases (id, customer_type, personal_customer_snapshot, latest_activity_at,
                         created_at, created_by, updated_at, updated_by)
VALUES ('40000000-0000-4000-8000-000000000001', 'PERSONAL', '{"name": "Chen"}', now(), now(),
        '10000000-0000-4000-8000-000000000001', now(), '10000000-0000-4000-8000-000000000001');
INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, customer_snapshot,
  header_snapshot, document, document_schema_version, calculation_version, net_total, tax_total,
  gross_total, quote_date, customer_type, customer_name, varnestra_format, saved_at, saved_by)
VALUES ('50000000-0000-4000-8000-000000000001', '40000000-0000-4000-8000-000000000001', 1,
  '20000000-0000-4000-8000-000000000001', '{}', '{}',
  '{"totals": {"netTotal": 1000, "taxTotal": 50, "grossTotal": 1050},
    "installments": [{"id": "30000000-0000-4000-8000-000000000001"}]}',
  'varnestra-document-v1', 'varnestra-v1', 1000, 50, 1050, current_date, 'PERSONAL', 'Chen',
  'STANDARD', now(), '10000000-0000-4000-8000-000000000001');
SELECT pg_temp.expect((SELECT reporter_snapshot = '{}' FROM quote_versions), 'reporter default');

-- Immutable history refuses changes with the shared message.
SELECT pg_temp.expect_error($$UPDATE quote_versions SET project_name = 'x'$$, '55000',
  '^immutable table quote_versions does not allow UPDATE$');
SELECT pg_temp.expect_error($$DELETE FROM calculation_results$$, '55000',
  '^immutable table calculation_results does not allow DELETE$');

-- Totals must agree between version, calculation result and documents.
SELECT pg_temp.expect_error($$INSERT INTO calculation_results VALUES (gen_random_uuid(), 'v',
  '{"totals": {"netTotal": 1, "taxTotal": 0, "grossTotal": 1}, "installments": []}', 2, 0, 2,
  now(), '10000000-0000-4000-8000-000000000001')$$, '23514',
  '^calculation result document does not match stored totals$');
SELECT pg_temp.expect_error($$INSERT INTO calculation_results VALUES (gen_random_uuid(), 'v',
  '{"totals": {"netTotal": 2, "taxTotal": 0, "grossTotal": 2}, "installments": [{"grossAmount": 1}]}',
  2, 0, 2, now(), '10000000-0000-4000-8000-000000000001')$$, '23514',
  '^calculation result installments do not match gross total$');
SELECT pg_temp.expect_error($$INSERT INTO quote_versions (id, quote_case_id, version_no,
  calculation_result_id, customer_snapshot, header_snapshot, document, document_schema_version,
  calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, customer_name,
  varnestra_format, saved_at, saved_by) VALUES (gen_random_uuid(),
  '40000000-0000-4000-8000-000000000001', 2, '20000000-0000-4000-8000-0000000000ff', '{}', '{}',
  '{}', 'd', 'varnestra-v1', 1000, 50, 1050, current_date, 'PERSONAL', 'Chen', 'STANDARD', now(),
  '10000000-0000-4000-8000-000000000001')$$, '23503', '^calculation result .* does not exist$');

-- Quote case owner, winning version and voids.
SELECT pg_temp.expect_error($$UPDATE quote_cases SET created_by = '10000000-0000-4000-8000-000000000002'$$,
  '55000', '^quote case owner is immutable$');
INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by)
VALUES ('50000000-0000-4000-8000-000000000001', now(), '10000000-0000-4000-8000-000000000001');
SELECT pg_temp.expect_error($$UPDATE quote_cases SET outcome = 'WON',
  winning_version_id = '50000000-0000-4000-8000-000000000001'$$, '23514',
  '^voided or deleted quote version cannot become winning$');
UPDATE quote_version_states SET voided_at = NULL, voided_by = NULL;
UPDATE quote_cases SET outcome = 'WON', winning_version_id = '50000000-0000-4000-8000-000000000001';
SELECT pg_temp.expect_error($$UPDATE quote_version_states SET voided_at = now(),
  voided_by = '10000000-0000-4000-8000-000000000001'$$, '23514',
  '^winning quote version cannot be voided or deleted$');

-- Payment reminders name an installment of the winning version.
INSERT INTO payment_reminders (id, quote_case_id, winning_version_id, installment_row_id, expected_on,
  created_at, created_by, updated_at, updated_by)
VALUES (gen_random_uuid(), '40000000-0000-4000-8000-000000000001',
  '50000000-0000-4000-8000-000000000001', '30000000-0000-4000-8000-000000000001', current_date,
  now(), '10000000-0000-4000-8000-000000000001', now(), '10000000-0000-4000-8000-000000000001');
SELECT pg_temp.expect_error($$INSERT INTO payment_reminders (id, quote_case_id, winning_version_id,
  installment_row_id, expected_on, created_at, created_by, updated_at, updated_by)
  VALUES (gen_random_uuid(), '40000000-0000-4000-8000-000000000001',
  '50000000-0000-4000-8000-000000000001', '30000000-0000-4000-8000-000000000002', current_date,
  now(), '10000000-0000-4000-8000-000000000001', now(), '10000000-0000-4000-8000-000000000001')$$,
  '23514', '^Payment reminder does not match winning installment$');

-- Idempotency records move once from pending to completed and then stay.
INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, request_hash,
  status, created_at)
VALUES ('60000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'POST',
  '/api/v1/quote-drafts', 'k1', repeat('a', 64), 'PENDING', now());
SELECT pg_temp.expect_error($$UPDATE idempotency_records SET idempotency_key = 'k2'$$, '55000',
  '^idempotency identity cannot be changed$');
SELECT pg_temp.expect_error($$UPDATE idempotency_records SET created_at = created_at$$, '55000',
  '^idempotency record may only transition to completed$');
UPDATE idempotency_records SET status = 'COMPLETED', response_status = 201,
  response_document = '{}', resource_type = 'QUOTE_DRAFT', resource_id = gen_random_uuid(),
  completed_at = now();
SELECT pg_temp.expect_error($$UPDATE idempotency_records SET response_status = 200$$, '55000',
  '^completed idempotency record is immutable$');
SELECT pg_temp.expect_error($$DELETE FROM idempotency_records$$, '55000',
  '^immutable table idempotency_records does not allow DELETE$');

-- Bills of materials: only eligible SHIPMENT items are materials, shares stay within 100 %.
INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material, is_floating_price,
  is_active, created_at, created_by, updated_at, updated_by)
SELECT ('70000000-0000-4000-8000-00000000000' || n)::uuid, 'I' || n, 'Item ' || n, kind, true,
       kind = 'SHIPMENT', false, true, now(), '10000000-0000-4000-8000-000000000001', now(),
       '10000000-0000-4000-8000-000000000001'
  FROM (VALUES (1, 'MATERIAL_AND_LABOR'), (2, 'SHIPMENT'), (3, 'SHIPMENT'), (4, 'LABOR'))
    AS i (n, kind);
SELECT pg_temp.expect_error($$UPDATE items SET can_use_as_bom_material = true
  WHERE code = 'I4'$$, '23514', 'items_bom_material_kind_check');
SELECT pg_temp.expect_error($$INSERT INTO bom_links (id, parent_item_id, material_item_id, mode,
  updated_at, updated_by) VALUES (gen_random_uuid(), '70000000-0000-4000-8000-000000000001',
  '70000000-0000-4000-8000-000000000004', 'RELATION_ONLY', now(),
  '10000000-0000-4000-8000-000000000001')$$, '23514',
  '^BOM material must be an eligible SHIPMENT item$');
INSERT INTO bom_links (id, parent_item_id, material_item_id, mode, cost_share, updated_at, updated_by)
VALUES (gen_random_uuid(), '70000000-0000-4000-8000-000000000001',
  '70000000-0000-4000-8000-000000000002', 'COST_SHARE', 0.6, now(),
  '10000000-0000-4000-8000-000000000001');
SELECT pg_temp.expect_error($$UPDATE items SET item_kind = 'OTHER', can_use_as_bom_material = false
  WHERE code = 'I2'$$, '23514', '^referenced BOM material must remain an eligible SHIPMENT item$');
SET CONSTRAINTS bom_cost_share_total_check IMMEDIATE;
SELECT pg_temp.expect_error($$INSERT INTO bom_links (id, parent_item_id, material_item_id, mode,
  cost_share, updated_at, updated_by) VALUES (gen_random_uuid(),
  '70000000-0000-4000-8000-000000000001', '70000000-0000-4000-8000-000000000003', 'COST_SHARE', 0.5,
  now(), '10000000-0000-4000-8000-000000000001')$$, '23514', '^BOM cost share exceeds 100 percent$');
SET CONSTRAINTS ALL DEFERRED;

-- Cost analyses never change but may be deleted.
INSERT INTO cost_analyses (id, source_type, material_item_id, material_input_snapshot,
  change_input_type, change_percentage, discovered_on, bom_snapshot, ai_suggestion_snapshot,
  user_decision_snapshot, result_summary, created_at, created_by)
VALUES ('80000000-0000-4000-8000-000000000001', 'FORMAL_MATERIAL',
  '70000000-0000-4000-8000-000000000002', '{}', 'PERCENTAGE', 0.1, current_date, '[]', '[]', '{}',
  '{}', now(), '10000000-0000-4000-8000-000000000001');
SELECT pg_temp.expect_error($$UPDATE cost_analyses SET change_percentage = 0.2$$, '55000',
  '^immutable table cost_analyses does not allow UPDATE$');
DELETE FROM cost_analyses WHERE id = '80000000-0000-4000-8000-000000000001';

-- The usage ledger only moves a pending row to a final state and keeps its attribution.
INSERT INTO ai_usage_ledger (id, actor_id, logical_job_id, task_type, contract_version, provider,
  configured_model, status, started_at)
VALUES ('90000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001',
  gen_random_uuid(), 'INQUIRY_DECOMPOSE', 'inquiry-decompose-v3', 'OPENAI_COMPATIBLE', 'm',
  'PENDING', now());
SELECT pg_temp.expect_error($$UPDATE ai_usage_ledger SET status = 'SUCCEEDED',
  metadata_status = 'REPORTED', finished_at = now(), provider = 'other'$$, '55000',
  '^AI usage ledger attribution is immutable$');
UPDATE ai_usage_ledger SET status = 'SUCCEEDED', metadata_status = 'REPORTED', finished_at = now();
SELECT pg_temp.expect_error($$UPDATE ai_usage_ledger SET status = 'FAILED',
  failure_code = 'PROVIDER_TIMEOUT', metadata_status = NULL$$, '55000',
  '^AI usage ledger allows only PENDING to a final state$');
SELECT pg_temp.expect_error($$DELETE FROM ai_usage_ledger$$, '55000',
  '^AI usage ledger does not allow delete$');

-- Citation source snapshots.
SELECT pg_temp.expect(line_gateway_answer_citation_sources_valid(
  '[{"id": "item:1", "kind": "ITEM_REFERENCE", "label": "A", "text": "line one\nline\ttwo"}]'),
  'a valid citation source');
SELECT pg_temp.expect(line_gateway_answer_citation_sources_valid('[]'), 'no citation sources');
SELECT pg_temp.expect(NOT line_gateway_answer_citation_sources_valid(c.value), c.what)
  FROM (VALUES
    ('{}'::jsonb, 'an object instead of an array'),
    ('[{"id": "a", "kind": "ITEM_REFERENCE", "label": "A"}]', 'a missing key'),
    ('[{"id": "a", "kind": "ITEM_REFERENCE", "label": "A", "text": "t", "x": "y"}]', 'an extra key'),
    ('[{"id": "a b", "kind": "ITEM_REFERENCE", "label": "A", "text": "t"}]', 'a blank in the id'),
    ('[{"id": "a", "kind": "PRICE", "label": "A", "text": "t"}]', 'an unknown kind'),
    ('[{"id": "a", "kind": "ITEM_REFERENCE", "label": "A\nB", "text": "t"}]', 'a newline in a label'),
    ('[{"id": "a", "kind": "ITEM_REFERENCE", "label": "A", "text": "t\u0007"}]', 'a bell in a text'),
    ('[{"id": "a", "kind": "ITEM_REFERENCE", "label": "", "text": "t"}]', 'an empty label'),
    ('[{"id": 1, "kind": "ITEM_REFERENCE", "label": "A", "text": "t"}]', 'a numeric id'),
    ((SELECT jsonb_agg('{"id": "a", "kind": "ITEM_REFERENCE", "label": "A", "text": "t"}'::jsonb)
        FROM generate_series(1, 13)), 'thirteen sources')
  ) AS c (value, what);

-- The copied retrieval columns of a LINE answer must agree with the stored snapshot.
INSERT INTO inquiry_todos (id, personal_customer_snapshot, title, status, created_at, created_by,
  updated_at, updated_by)
VALUES ('a0000000-0000-4000-8000-000000000001', '{"name": "LINE customer"}', 'LINE', 'NEEDS_FOLLOW_UP',
  now(), '00000000-0000-4000-8000-000000000055', now(), '00000000-0000-4000-8000-000000000055');
INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, source_hash, imported_at,
  updated_at)
VALUES ('b0000000-0000-4000-8000-000000000001', gen_random_uuid(),
  'a0000000-0000-4000-8000-000000000001', 'sha256:' || repeat('A', 64), now(), now());
CREATE TEMPORARY TABLE retrieval_cases (what text, snapshot jsonb, generation bigint, ok boolean);
INSERT INTO retrieval_cases VALUES
  ('matching snapshot', ('{"retrievalSnapshotId": "C0000000-0000-4000-8000-000000000001",
    "contractVersion": "v1", "retrievalGeneration": 3, "queryIntentHash": "sha256:'
    || repeat('a', 64) || '", "sourceConversationHash": "sha256:' || repeat('b', 64) || '"}')::jsonb, 3, true),
  ('generation differs', ('{"retrievalSnapshotId": "c0000000-0000-4000-8000-000000000001",
    "contractVersion": "v1", "retrievalGeneration": 4, "queryIntentHash": "sha256:'
    || repeat('a', 64) || '", "sourceConversationHash": "sha256:' || repeat('b', 64) || '"}')::jsonb, 3, false),
  ('generation with a fraction', ('{"retrievalSnapshotId": "c0000000-0000-4000-8000-000000000001",
    "contractVersion": "v1", "retrievalGeneration": 3.0, "queryIntentHash": "sha256:'
    || repeat('a', 64) || '", "sourceConversationHash": "sha256:' || repeat('b', 64) || '"}')::jsonb, 3, false),
  ('member missing', ('{"retrievalSnapshotId": "c0000000-0000-4000-8000-000000000001",
    "contractVersion": "v1", "retrievalGeneration": 3, "queryIntentHash": "sha256:'
    || repeat('a', 64) || '"}')::jsonb, 3, false);
CREATE FUNCTION pg_temp.insert_answer(snapshot jsonb, generation bigint) RETURNS void
LANGUAGE sql AS $$
  INSERT INTO line_gateway_answer_outbox (id, line_gateway_import_id, gateway_rfq_id, source_hash,
    local_inquiry_todo_id, answer_revision, input_document, idempotency_key, created_at,
    retrieval_snapshot, retrieval_snapshot_id, retrieval_snapshot_contract_version,
    retrieval_generation, retrieval_query_intent_hash, retrieval_source_conversation_hash)
  VALUES (gen_random_uuid(), 'b0000000-0000-4000-8000-000000000001', gen_random_uuid(),
    'sha256:' || upper(md5(random()::text)) || upper(md5(random()::text)),
    'a0000000-0000-4000-8000-000000000001', 1, '{"messages": []}', gen_random_uuid()::text, now(),
    snapshot, 'c0000000-0000-4000-8000-000000000001', 'v1', generation,
    'sha256:' || repeat('a', 64), 'sha256:' || repeat('b', 64));
$$;
SELECT CASE WHEN c.ok THEN pg_temp.insert_answer(c.snapshot, c.generation)
            ELSE pg_temp.expect_error(format('SELECT pg_temp.insert_answer(%L, %s)', c.snapshot,
                   c.generation), '23514', 'line_gateway_answer_retrieval_snapshot_check') END
  FROM retrieval_cases c;
SELECT pg_temp.expect((SELECT count(*) = 1 FROM line_gateway_answer_outbox), 'one stored answer');
