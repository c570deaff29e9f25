#!/usr/bin/env bash
# Inspect of a 1,000,000-cell budget workbook beside LibreOffice's headless CSV conversion of the
# same file (bench/workbook_bench.cc). LibreOffice is installed here, for this benchmark only,
# when it is missing; when it cannot be installed the Inspect figures are printed alone.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
set -euo pipefail
program=${VARNESTRA_BUILD_DIR:?set VARNESTRA_BUILD_DIR to the release build folder}/bin/workbook_bench
[ -x "$program" ] || { echo "workbook.sh: $program not built" >&2; exit 1; }
if ! command -v soffice >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y --no-install-recommends libreoffice-calc-nogui >/dev/null 2>&1 ||
    echo "workbook.sh: LibreOffice could not be installed; Inspect alone" >&2
fi
"$program" "$@"
