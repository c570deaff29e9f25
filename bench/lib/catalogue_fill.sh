# The item catalogue of the load runs, filled by SQL into the bench database of bench/lib/api.sh
# (sourced after it, with $tmp and $db_port set by api_bench_init).

# catalogue_fill ACTOR ITEMS: ITEMS quotable items (codes BEN-000001 …) with two prices each (pcs
# and box), placed in a three-level classification tree of 10 × 10 × 10 nodes that becomes the
# primary one, every row written by ACTOR. The caller runs VACUUM ANALYZE once its fill is done.
catalogue_fill() {
  pg_psql "$tmp/data" "$db_port" varnestra -v actor="$1" -v items="$2" <<'SQL'
BEGIN;
-- The first setup installed the demonstration data beside, with a primary tree of its own: every
-- row below is the bench's own, and the bench's tree is the primary one.
UPDATE classification_trees SET is_primary = false WHERE is_primary;
INSERT INTO classification_trees (id, code, name, is_primary, is_active, created_at, created_by,
  updated_at, updated_by)
VALUES (gen_random_uuid(), 'BENCH', 'Bench catalogue', true, true, now(), :'actor', now(), :'actor');
INSERT INTO classification_nodes (id, classification_tree_id, parent_id, code, name, display_order,
  is_active, created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), t.id, NULL, 'G' || lpad(a::text, 2, '0'), 'Group ' || a, a, true, now(),
  :'actor', now(), :'actor'
FROM classification_trees t, generate_series(1, 10) a WHERE t.code = 'BENCH';
INSERT INTO classification_nodes (id, classification_tree_id, parent_id, code, name, display_order,
  is_active, created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), p.classification_tree_id, p.id, p.code || lpad(b::text, 2, '0'),
  'Family ' || p.display_order || '.' || b, b, true, now(), :'actor', now(), :'actor'
FROM classification_nodes p JOIN classification_trees t ON t.id = p.classification_tree_id,
  generate_series(1, 10) b WHERE p.parent_id IS NULL AND t.code = 'BENCH';
INSERT INTO classification_nodes (id, classification_tree_id, parent_id, code, name, display_order,
  is_active, created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), p.classification_tree_id, p.id, p.code || lpad(c::text, 2, '0'),
  'Kind ' || p.code || '.' || c, c, true, now(), :'actor', now(), :'actor'
FROM classification_nodes p JOIN classification_nodes g ON g.id = p.parent_id AND g.parent_id IS NULL
  JOIN classification_trees t ON t.id = p.classification_tree_id AND t.code = 'BENCH',
  generate_series(1, 10) c;
INSERT INTO items (id, code, name, description, item_kind, can_quote, can_use_as_bom_material,
  is_floating_price, is_active, created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), 'BEN-' || lpad(n::text, 6, '0'), 'Bench item ' || n,
  'Catalogue entry number ' || n || ' for the list benchmark', 'MATERIAL_AND_LABOR', true, false,
  false, true, now(), :'actor', now(), :'actor'
FROM generate_series(1, :items) n;
INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind,
  original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active,
  created_at, created_by, updated_at, updated_by)
SELECT gen_random_uuid(), i.id, u.unit, u.unit, 'FIXED', 'TAX_EXCLUSIVE', pr.price, pr.price, now(),
  true, now(), :'actor', now(), :'actor'
FROM items i CROSS JOIN (VALUES ('pcs'), ('box')) u (unit),
  LATERAL (SELECT round((random() * 10000)::numeric, 4) AS price) pr WHERE i.code LIKE 'BEN-%';
WITH leaves AS (
  SELECT n.id, n.classification_tree_id, row_number() OVER (ORDER BY n.code) - 1 AS k
  FROM classification_nodes n JOIN classification_nodes p ON p.id = n.parent_id
  JOIN classification_trees t ON t.id = n.classification_tree_id
  WHERE p.parent_id IS NOT NULL AND t.code = 'BENCH'),
numbered AS (SELECT id, row_number() OVER (ORDER BY code) - 1 AS k FROM items
  WHERE code LIKE 'BEN-%')
INSERT INTO item_classifications (id, item_id, classification_tree_id, classification_node_id,
  created_at, created_by)
SELECT gen_random_uuid(), i.id, l.classification_tree_id, l.id, now(), :'actor'
FROM numbered i JOIN leaves l ON l.k = i.k % (SELECT count(*) FROM leaves);
COMMIT;
SQL
}
