#!/usr/bin/env bash
# The published knowledge context at size: 2,000 published item references and 200 published
# articles of 10 paragraphs each, filled by SQL. GET /api/v1/smart-varnestra/ai-context is fetched
# whole with curl, beside the same three SELECTs the store runs (binding, references, paragraphs)
# run bare through psql over TCP in the same run, their times added per run; the two take turns.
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

bytes=$(curl -sS -H "$cookies" "$base/api/v1/smart-varnestra/ai-context" | wc -c)

# The store's three statements, as written in internal/smartvarnestra/store.cc.
cat >"$tmp/context.sql" <<'SQL'
SELECT organization_id::text, organization_name FROM company_binding LIMIT 1;
SELECT i.id::text, i.code, i.name, COALESCE(i.item_kind, ''), r.reference_text, r.published_at, GREATEST(r.updated_at, i.updated_at) FROM item_ai_references r JOIN items i ON i.id = r.item_id WHERE r.published_at IS NOT NULL AND i.deleted_at IS NULL AND i.is_active ORDER BY i.code;
SELECT a.id::text, a.title, p.id::text, p.heading, p.body, a.published_at, GREATEST(a.updated_at, p.updated_at) FROM company_knowledge_articles a JOIN company_knowledge_article_paragraphs p ON p.article_id = a.id WHERE a.published_at IS NOT NULL AND a.deleted_at IS NULL ORDER BY a.updated_at DESC, a.id, p.display_order;
SQL
# Each psql session runs the statements once untimed first, warm as the server's pooled
# connections are, then once timed.
{
  printf '%s\n' '\o /dev/null'
  cat "$tmp/context.sql"
  printf '%s\n' '\timing on'
  cat "$tmp/context.sql"
} >"$tmp/bare.sql"

# The GET and the bare statements take turns, one of each per run, so that both meet the same
# moments of a machine whose load varies; the first run of each is a warm-up.
gets=()
sums=()
for i in $(seq 0 "$runs"); do
  read -r status t < <(curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "$cookies" \
    "$base/api/v1/smart-varnestra/ai-context")
  [ "$status" = 200 ] || { echo "knowledge.sh: ai-context answered $status" >&2; exit 1; }
  mapfile -t times < <(api_bare_psql -f "$tmp/bare.sql" | awk '$1 == "Time:" { print $2 }')
  [ "${#times[@]}" = 3 ] || { echo "knowledge.sh: bare SELECTs did not run" >&2; exit 1; }
  [ "$i" = 0 ] && continue
  gets+=("$(awk -v t="$t" 'BEGIN { print t * 1000 }')")
  sums+=("$(awk -v a="${times[0]}" -v b="${times[1]}" -v c="${times[2]}" 'BEGIN { print a + b + c }')")
done
list_ms=$(api_median "${gets[@]}")
bare_ms=$(api_median "${sums[@]}")

echo "ai-context: 2000 item references, 200 articles x 10 paragraphs, $bytes bytes;" \
  "$runs runs after one warm-up"
api_ratio_row "GET ai-context (median)" "$list_ms" "$bare_ms" "three SELECTs via psql" 2
