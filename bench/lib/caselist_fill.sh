# The quote cases of the case-list load runs, filled by SQL into the bench database of
# bench/lib/api.sh (sourced after it, with $tmp and $db_port set by api_bench_init).

# caselist_fill CASES RARE OWNER…: CASES numbered cases of 100 enterprise customers, each with
# three saved versions of 50-line documents (five groups of ten lines, two installments), three
# follow-ups and two case events. Case n and all its rows belong to OWNER number (n - 1) mod the
# owners' count (the first makes the customers too). RARE is the item code of line 7 of the third
# group of every 1,000th case's newest version, deep in the document, so that a search for it
# has to look at every version. Ends with VACUUM ANALYZE, so that the planner knows the sizes.
# Sets fill_s to the seconds it took.
caselist_fill() {
  local cases=$1 rare=$2 started
  shift 2
  local owners="$*"
  started=$(date +%s.%N)
  pg_psql "$tmp/data" "$db_port" varnestra -v actor="$1" -v owners="$owners" -v cases="$cases" \
    -v rare="$rare" <<'SQL'
BEGIN;
INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, updated_at,
  updated_by)
SELECT gen_random_uuid(), lpad((20000000 + n)::text, 8, '0'), 'Construction client ' || n, now(),
  :'actor', now(), :'actor'
FROM generate_series(1, 100) n;
CREATE TEMP TABLE bench_owners AS
SELECT string_to_array(:'owners', ' ')::uuid[] AS ids;
CREATE TEMP TABLE bench_cases AS
SELECT gen_random_uuid() AS id, n, (SELECT id FROM enterprise_customers
  WHERE tax_id = lpad((20000000 + 1 + n % 100)::text, 8, '0')) AS customer,
  o.ids[1 + (n - 1) % cardinality(o.ids)] AS owner
FROM generate_series(1, :cases) n, bench_owners o;
INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id,
  latest_activity_at, created_at, created_by, updated_at, updated_by)
SELECT id, 'Q-BENCH-' || lpad(n::text, 5, '0'), 'ENTERPRISE', customer,
  now() - make_interval(mins => n), now() - interval '30 days', owner, now(), owner
FROM bench_cases;
-- Three versions a case, each a document of five groups of ten lines with two installments.
CREATE TEMP TABLE bench_versions AS
SELECT gen_random_uuid() AS id, gen_random_uuid() AS result_id, c.id AS case_id, c.n, v.no,
  c.customer, c.owner,
  jsonb_build_object(
    'documentSchemaVersion', 'varnestra-document-v1',
    'header', jsonb_build_object('quoteDate', '2027-01-01', 'projectName', 'Site ' || c.n),
    'nodes', (SELECT jsonb_agg(jsonb_build_object('nodeType', 'GROUP', 'id', gen_random_uuid(),
        'name', 'Section ' || g, 'children', (SELECT jsonb_agg(jsonb_build_object(
          'nodeType', 'LINE', 'id', gen_random_uuid(),
          'item', jsonb_build_object('itemId', NULL,
            'code', CASE WHEN g = 3 AND l = 7 AND v.no = 3 AND c.n % 1000 = 0 THEN :'rare'
                         ELSE 'ITM-' || lpad(((c.n * 50 + g * 10 + l) % 20000)::text, 5, '0') END,
            'name', 'Material ' || g || '.' || l),
          'unit', 'pcs', 'quantity', '2',
          'basePriceSnapshot', jsonb_build_object('priceSource', 'ONE_TIME',
            'originalUnitPrice', '100.0000', 'normalizedNetUnitPrice', '100.0000'))
          ORDER BY l) FROM generate_series(1, 10) l)) ORDER BY g)
      FROM generate_series(1, 5) g),
    'totals', jsonb_build_object('netTotal', 10000, 'taxTotal', 500, 'grossTotal', 10500),
    'installments', jsonb_build_array(
      jsonb_build_object('id', gen_random_uuid(), 'name', 'Deposit', 'description', 'On order',
        'grossAmount', 3150),
      jsonb_build_object('id', gen_random_uuid(), 'name', 'Balance', 'description',
        'On completion', 'grossAmount', 7350))) AS document
FROM bench_cases c, generate_series(1, 3) v (no);
INSERT INTO calculation_results (id, calculation_version, result_document, net_total, tax_total,
  gross_total, created_at, created_by)
SELECT result_id, 'varnestra-v1', jsonb_build_object('totals', document -> 'totals',
  'installments', document -> 'installments'), 10000, 500, 10500, now(), owner
FROM bench_versions;
INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id,
  customer_snapshot, header_snapshot, document, document_schema_version, calculation_version,
  net_total, tax_total, gross_total, quote_date, customer_type, customer_name, enterprise_tax_id,
  address, project_name, saved_at, saved_by, varnestra_format)
SELECT v.id, v.case_id, v.no, v.result_id, jsonb_build_object('customerType', 'ENTERPRISE',
  'name', e.legal_name, 'taxId', e.tax_id), v.document -> 'header', v.document,
  'varnestra-document-v1', 'varnestra-v1', 10000, 500, 10500, '2027-01-01', 'ENTERPRISE',
  e.legal_name, e.tax_id, 'No. ' || v.n || ' Harbour Road', 'Site ' || v.n,
  now() - make_interval(days => 4 - v.no), v.owner, 'STANDARD'
FROM bench_versions v JOIN enterprise_customers e ON e.id = v.customer;
UPDATE quote_cases c SET latest_version_id = v.id FROM bench_versions v
WHERE v.case_id = c.id AND v.no = 3;
INSERT INTO quote_follow_ups (id, quote_case_id, note, next_follow_up_on, created_at, created_by)
SELECT gen_random_uuid(), c.id, 'Called the site office about revision ' || f, '2027-02-01'::date + f,
  now() - make_interval(hours => 10 - f), c.owner
FROM bench_cases c, generate_series(1, 3) f;
INSERT INTO quote_case_events (id, quote_case_id, event_type, previous_value, new_value,
  reason_label_snapshot, detail, created_at, created_by)
SELECT gen_random_uuid(), c.id, e.type, e.previous, e.next, NULL, 'Customer asked again',
  now() - make_interval(hours => 20 - e.k), c.owner
FROM bench_cases c, (VALUES (1, 'OUTCOME_CHANGED', '{"outcome":"IN_PROGRESS"}'::jsonb,
    '{"outcome":"LOST","winningVersionId":"","postWinStatus":""}'::jsonb),
  (2, 'REOPENED', '{"outcome":"LOST","winningVersionId":"","postWinStatus":""}'::jsonb,
    '{"outcome":"IN_PROGRESS"}'::jsonb)) e (k, type, previous, next);
COMMIT;
VACUUM ANALYZE;
SQL
  fill_s=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}
