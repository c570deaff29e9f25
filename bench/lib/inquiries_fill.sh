# The inquiries of the load runs, filled by SQL into the bench database of bench/lib/api.sh
# (sourced after it, with $tmp and $db_port set by api_bench_init).

# inquiries_fill ACTOR INQUIRIES CUSTOMERS: INQUIRIES inquiries, a quarter of them for CUSTOMERS
# enterprise customers made here and the rest for personal customers, each with three entries and
# its creating status event; every 10th came from LINE, every 25th from an RFQ file, every 50th is
# deleted; every row written by ACTOR. The caller runs VACUUM ANALYZE once its fill is done.
inquiries_fill() {
  pg_psql "$tmp/data" "$db_port" varnestra -v actor="$1" -v inquiries="$2" -v customers="$3" \
    <<'SQL'
BEGIN;
INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, updated_at,
  updated_by)
SELECT gen_random_uuid(), lpad((20000000 + n)::text, 8, '0'), 'Inquiring company ' || n, now(),
  :'actor', now(), :'actor'
FROM generate_series(1, :customers) n;
-- The first setup installed the demonstration data beside: everything below is the bench's own.
CREATE TEMP TABLE numbered_customers AS
  SELECT id, row_number() OVER (ORDER BY tax_id) - 1 AS k FROM enterprise_customers
  WHERE legal_name LIKE 'Inquiring company %';
INSERT INTO inquiry_todos (id, enterprise_customer_id, personal_customer_snapshot, title, status,
  missing_information, questions, next_follow_up_on, entries_revision, created_at, created_by,
  updated_at, updated_by, deleted_at, deleted_by)
SELECT gen_random_uuid(), c.id,
  CASE WHEN c.id IS NULL THEN jsonb_build_object('name', 'Walk-in customer ' || n,
    'address', n || ' Harbour Road') END,
  'Inquiry ' || n || ' for shelving and fittings',
  (ARRAY['NEEDS_FOLLOW_UP', 'WAITING_CUSTOMER', 'READY_TO_QUOTE', 'QUOTE_CREATED', 'NO_RESPONSE',
    'CANCELLED'])[1 + n % 6],
  CASE WHEN n % 3 = 0 THEN 'Sizes and finish' END, CASE WHEN n % 5 = 0 THEN 'Delivery date?' END,
  CASE WHEN n % 2 = 0 THEN date '2027-01-01' + n % 365 END, 3,
  now() - n * interval '1 minute', :'actor', now() - n * interval '1 second', :'actor',
  CASE WHEN n % 50 = 0 THEN now() END, CASE WHEN n % 50 = 0 THEN :'actor'::uuid END
FROM generate_series(1, :inquiries) n
LEFT JOIN numbered_customers c ON n % 4 = 0 AND c.k = n % :customers;
INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, content, created_at,
  created_by)
SELECT gen_random_uuid(), t.id, e.no, e.type, 'Entry ' || e.no || ' of ' || t.title, t.created_at,
  :'actor'
FROM inquiry_todos t CROSS JOIN (VALUES (1, 'ORIGINAL_INQUIRY'), (2, 'CUSTOMER_SUPPLEMENT'),
  (3, 'USER_NOTE')) e (no, type) WHERE t.title LIKE 'Inquiry % for shelving and fittings';
INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, new_status, created_at,
  created_by)
SELECT gen_random_uuid(), id, NULL, status, created_at, :'actor' FROM inquiry_todos
WHERE title LIKE 'Inquiry % for shelving and fittings';
CREATE TEMP TABLE numbered_inquiries AS
  SELECT id, row_number() OVER (ORDER BY created_at) AS k FROM inquiry_todos
  WHERE title LIKE 'Inquiry % for shelving and fittings';
INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, source_hash,
  imported_at, updated_at)
SELECT gen_random_uuid(), gen_random_uuid(), id,
  'sha256:' || upper(encode(sha256(convert_to(id::text, 'UTF8')), 'hex')), now(), now()
FROM numbered_inquiries WHERE k % 10 = 0;
INSERT INTO rfq_exchange_imports (id, rfq_document_id, rfq_document_no, content, content_sha256,
  buyer_name, local_inquiry_todo_id, sender_confirmed_by, imported_at)
SELECT gen_random_uuid(), gen_random_uuid(), 'RFQ-' || k, '\x00', repeat('a', 64), 'Buyer ' || k,
  id, :'actor', now()
FROM numbered_inquiries WHERE k % 25 = 1;
COMMIT;
SQL
}
