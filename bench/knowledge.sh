#!/usr/bin/env bash
# The published knowledge context at size: 2,000 published item references and 200 published
# articles of 10 paragraphs each, filled by SQL. GET /api/v1/smart-varnestra/ai-context is fetched
# whole with curl, beside the same three SELECTs the store runs (binding, references, paragraphs)
# run bare through psql over TCP in the same run, their times added per run.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_RUNS (default 5) sets the runs of each measurement; medians are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
runs=${VARNESTRA_BENCH_RUNS:-5}
api_bench_init knowledge.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in knowledge.sh "$base"
actor=$(sql -At -c "SELECT id FROM local_users ORDER BY created_at LIMIT 1")

sql -v actor="$actor" <<'SQL'
BEGIN;
INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material,
  is_floating_price, is_active, created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), 'K-' || lpad(n::text, 5, '0'), 'Knowledge item ' || n, 'LABOR', false,
  false, false, true, now(), :'actor', now(), :'actor'
FROM generate_series(1, 2000) n;
INSERT INTO item_ai_references (item_id, reference_text, published_at, published_by, updated_at,
  updated_by)
SELECT id, repeat('施工說明 reference text ', 20), now(), :'actor', now(), :'actor' FROM items
WHERE code LIKE 'K-%';
CREATE TEMP TABLE bench_articles AS
SELECT gen_random_uuid() AS id, n FROM generate_series(1, 200) n;
INSERT INTO company_knowledge_articles (id, title, published_at, published_by, created_at,
  created_by, updated_at, updated_by)
SELECT id, 'Article ' || n, now(), :'actor', now() - interval '1 day', :'actor',
  now() - n * interval '1 second',
  :'actor' FROM bench_articles;
INSERT INTO company_knowledge_article_paragraphs (id, article_id, display_order, heading, body,
  created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), a.id, p, 'Heading ' || p, repeat('段落內容 paragraph body ', 15),
  now() - interval '1 hour', :'actor', now() - interval '1 hour', :'actor'
FROM bench_articles a, generate_series(1, 10) p;
COMMIT;
VACUUM ANALYZE;
SQL

api_time_list knowledge.sh /api/v1/smart-varnestra/ai-context
bytes=$(curl -sS -H "$cookies" "$base/api/v1/smart-varnestra/ai-context" | wc -c)

# The store's three statements, as written in internal/smartvarnestra/store.cc.
cat >"$tmp/context.sql" <<'SQL'
SELECT organization_id::text, organization_name FROM company_binding LIMIT 1;
SELECT i.id::text, i.code, i.name, COALESCE(i.item_kind, ''), r.reference_text, r.published_at, GREATEST(r.updated_at, i.updated_at) FROM item_ai_references r JOIN items i ON i.id = r.item_id WHERE r.published_at IS NOT NULL AND i.deleted_at IS NULL AND i.is_active ORDER BY i.code;
SELECT a.id::text, a.title, p.id::text, p.heading, p.body, a.published_at, GREATEST(a.updated_at, p.updated_at) FROM company_knowledge_articles a JOIN company_knowledge_article_paragraphs p ON p.article_id = a.id WHERE a.published_at IS NOT NULL AND a.deleted_at IS NULL ORDER BY a.updated_at DESC, a.id, p.display_order;
SQL
{
  printf '%s\n' '\o /dev/null'
  cat "$tmp/context.sql"
  printf '%s\n' '\timing on'
  for _ in $(seq "$runs"); do cat "$tmp/context.sql"; done
} >"$tmp/bare.sql"
mapfile -t times < <(api_bare_psql -f "$tmp/bare.sql" | awk '$1 == "Time:" { print $2 }')
[ "${#times[@]}" = "$((runs * 3))" ] || { echo "knowledge.sh: bare SELECTs did not run" >&2; exit 1; }
sums=()
for ((i = 0; i < runs; i++)); do
  sums+=("$(awk -v a="${times[3 * i]}" -v b="${times[3 * i + 1]}" -v c="${times[3 * i + 2]}" \
    'BEGIN { print a + b + c }')")
done
bare_ms=$(api_median "${sums[@]}")

echo "ai-context: 2000 item references, 200 articles x 10 paragraphs, $bytes bytes;" \
  "$runs runs after one warm-up"
api_ratio_row "GET ai-context (median)" "$list_ms" "$bare_ms" "three SELECTs via psql" 2
