#!/usr/bin/env bash
# scripts/check-migration-digests on a tree of its own with two sets of migrations: each change
# to a landed migration fails with its own line, and a new one passes once it is listed.
#   migration_digests_test.sh ROOT
set -euo pipefail
root=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/migration-digests-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "migration_digests_test: $*" >&2
  exit 1
}

# tree: a checkout with the check and two landed migrations in each set.
tree() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/scripts"
  cp "$root/scripts/check-migration-digests" "$tmp/tree/scripts/"
  local set
  for set in db/migrations platform/schema/platformdb/migrations; do
    mkdir -p "$tmp/tree/$set"
    printf -- '-- +goose Up\nCREATE TABLE a (id int);\n' > "$tmp/tree/$set/00001_a.sql"
    printf -- '-- +goose Up\nCREATE TABLE b (id int);\n' > "$tmp/tree/$set/00002_b.sql"
    (cd "$tmp/tree/$set" && sha256sum ./*.sql | sed 's|  \./|  |') > "$tmp/tree/$set.sha256"
  done
}
check() {
  rc=0
  bash "$tmp/tree/scripts/check-migration-digests" "$@" > "$tmp/out" 2>&1 || rc=$?
}

tree
check
[ "$rc" -eq 0 ] || fail "landed migrations as they landed fail: $(cat "$tmp/out")"

m=db/migrations
p=platform/schema/platformdb/migrations
while IFS='|' read -r what change says; do
  tree
  (cd "$tmp/tree" && eval "$change")
  check
  [ "$rc" -ne 0 ] || fail "$what passes"
  grep -qF -- "$says" "$tmp/out" || fail "$what does not say \"$says\": $(cat "$tmp/out")"
done <<CASES
an edited migration|echo '-- later' >> $m/00001_a.sql|$m/00001_a.sql differs from the file that landed
an edited platform migration|sed -i 's/int/bigint/' $p/00002_b.sql|$p/00002_b.sql differs
a removed migration|rm $m/00002_b.sql|$m/00002_b.sql landed and is gone
a renumbered migration|mv $p/00002_b.sql $p/00003_b.sql|$p/00002_b.sql landed and is gone
a new migration not listed|printf -- '-- +goose Up\n' > $m/00003_c.sql|$m/00003_c.sql is not listed
CASES

tree
printf -- '-- +goose Up\nCREATE TABLE c (id int);\n' > "$tmp/tree/$m/00003_c.sql"
check --add "$tmp/tree/$m/00003_c.sql"
[ "$rc" -eq 0 ] || fail "--add of a new migration failed: $(cat "$tmp/out")"
check
[ "$rc" -eq 0 ] || fail "a new migration, listed, fails: $(cat "$tmp/out")"
check --add "$tmp/tree/$m/00003_c.sql"
[ "$rc" -ne 0 ] || fail "a second --add of one migration passes"
echo "migration_digests_test: ok"
