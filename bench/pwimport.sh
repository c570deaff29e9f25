#!/usr/bin/env bash
# eTender budget uploads (POST /api/v1/pcces-workbook-imports) through the whole Release server,
# with a generated budget of 90,030 pay items (30 chapters of 50 sections of 59 lines, about
# 20 MB, the shape of a large published budget). The figures are the server's memory:
#   - one upload alone: the peak RSS growth (VmHWM, reset to the resident size just before
#     through /proc/<pid>/clear_refs) against the file's size, aim at most 8 times the file;
#   - eight uploads at once (curl, all started together): the peak RSS and its growth, and the
#     most inspections that ran at once. That count is read from the server's log: each upload
#     logs "import slot taken, N of M busy" as it gets its slot, which it holds from reading the
#     file to the end of its answer, so the largest N is the most imports that were inside that
#     stretch (inspection and insert included) at once; aim at most 2. A server without the gate
#     logs no such line and the count shows as unknown;
#   - the resident size after the last answer, sampled until $settle seconds later, against the
#     resident size before the first upload plus 100 MB.
# Needs the release build in $VARNESTRA_BUILD_DIR (scripts/bench sets it).
# VARNESTRA_BENCH_SETTLE (default 60) sets the seconds waited after the last upload.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/api.sh"
settle=${VARNESTRA_BENCH_SETTLE:-60}
concurrent=8
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "pwimport.sh: $tool missing" >&2; exit 1; }
done
api_bench_init pwimport.sh
sql() { pg_psql "$tmp/data" "$db_port" varnestra "$@"; }

# The budget: published declarations on the root, three levels of pay items.
python3 - "$tmp/budget.xml" <<'PY'
import sys
out = open(sys.argv[1], "w", encoding="utf-8")
w = out.write
w('<?xml version="1.0" encoding="UTF-8"?>\n'
  '<ETenderSheet xmlns="http://pcstd.pcc.gov.tw/2003/eTender" '
  'xmlns:mml="http://www.w3.org/1998/Math/MathML" '
  'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
  'xsi:schemaLocation="http://pcstd.pcc.gov.tw/2003/eTender eTender.1.J.2004.D.xsd" '
  'createdDate="2024-05-01" applicationName="Pcces" applicationVersion="4.3.1000.220" '
  'procurementType="constructionWork" documentType="budget">\n'
  '  <TenderInformation contractNo="B-2024-0001">\n'
  '    <ProcuringEntity language="zh-TW">交通部公路局</ProcuringEntity>\n'
  '    <ContractTitle language="zh-TW">台九線道路改善工程</ContractTitle>\n'
  '    <ContractLocation>花蓮縣</ContractLocation>\n'
  '  </TenderInformation>\n'
  '  <DetailList quantityDisplayDecimal="4" unitPriceDisplayDecimal="2" '
  'itemAmountDisplayDecimal="0">\n')
for c in range(1, 31):
    w(f'    <PayItem itemKey="{c}" itemNo="{c}" itemKind="mainItem">\n'
      f'      <Description language="zh-TW">第{c}章 道路工程</Description>\n'
      f'      <Unit language="zh-TW">式</Unit>\n      <Quantity>1</Quantity>\n')
    for s in range(1, 51):
        w(f'      <PayItem itemKey="{c}.{s}" itemNo="{s}" itemKind="mainItem">\n'
          f'        <Description language="zh-TW">第{s}節 路面及排水</Description>\n'
          f'        <Unit language="zh-TW">式</Unit>\n        <Quantity>1</Quantity>\n')
        for l in range(1, 60):
            q = l * 3 + 0.5
            w(f'<PayItem itemKey="{c}.{s}.{l}" itemNo="{l}" refItemCode="0{c:02d}{s:02d}{l:04d}">'
              f'<Description language="zh-TW">AC鋪面{l}</Description>'
              f'<Unit language="zh-TW">M2</Unit><Quantity>{q}</Quantity><Price>{l + 100}</Price>'
              f'<Amount>{q * (l + 100):.0f}</Amount></PayItem>\n')
        w('      </PayItem>\n')
    w('    </PayItem>\n')
w('  </DetailList>\n'
  '  <GrandTotalInformation><TotalAmount currency="TWD">123456789</TotalAmount>'
  '</GrandTotalInformation>\n'
  '</ETenderSheet>\n')
PY
file_bytes=$(stat -c %s "$tmp/budget.xml")
items=$(grep -o '<PayItem ' "$tmp/budget.xml" | wc -l)

port=$(free_port)
base=http://127.0.0.1:$port
start_ms "$port" >/dev/null
api_pid=$(cat "$tmp/api.pid")
pids+=("$api_pid")
api_sign_in pwimport.sh "$base"
sql -q -c "UPDATE public_works_settings SET enabled = true"
log=$VARNESTRA_PROGRAM_DATA_DIR/Velmaris/Varnestra/data/logs
vm_kib() { api_vm_kib "$1"; }

# upload N: one upload of the budget, its status into $tmp/upload-N.status.
upload() {
  curl -sS -o "$tmp/upload-$1.json" -w '%{http_code}\n' -H "$cookies" -H "X-CSRF-Token: $csrf" \
    -F "file=@$tmp/budget.xml;type=application/xml" "$base/api/v1/pcces-workbook-imports" \
    >"$tmp/upload-$1.status"
}
check() {
  local i
  for i in "$@"; do
    [ "$(cat "$tmp/upload-$i.status")" = 201 ] || {
      echo "pwimport.sh: upload $i answered $(cat "$tmp/upload-$i.status"): $(head -c 300 "$tmp/upload-$i.json")" >&2
      exit 1
    }
  done
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "met" : "missed") }'; }

rss_start=$(vm_kib VmRSS)
echo 5 >"/proc/$api_pid/clear_refs"
one_before=$(vm_kib VmRSS)
started=$(date +%s.%N)
upload 0
one_s=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
check 0
one_growth=$(($(vm_kib VmHWM) - one_before))
rows=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]["detailRows"]))' \
  "$tmp/upload-0.json")

# slot_lines: the server's "import slot taken, N of M busy" lines so far.
slot_lines() { cat "$log"/*.log 2>/dev/null | grep 'publicworks upload: import slot taken' || true; }
slot_lines_before=$(slot_lines | wc -l)
echo 5 >"/proc/$api_pid/clear_refs"
eight_before=$(vm_kib VmRSS)
started=$(date +%s.%N)
upload_pids=()
for i in $(seq "$concurrent"); do
  upload "$i" &
  upload_pids+=($!)
done
for pid in "${upload_pids[@]}"; do wait "$pid"; done
eight_s=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
check $(seq "$concurrent")
eight_peak=$(vm_kib VmHWM)
eight_growth=$((eight_peak - eight_before))
rss_after=$(vm_kib VmRSS)
# "publicworks upload: import slot taken, N of M busy": the most taken at once in this round.
max_busy=$(slot_lines | tail -n +"$((slot_lines_before + 1))" |
  sed -E 's/.* taken, ([0-9]+) of.*/\1/' | sort -n | tail -n 1)
slots_seen=$(($(slot_lines | wc -l) - slot_lines_before))
max_busy=${max_busy:-unknown}

samples=""
waited=0
for at in 1 5 15 30 60; do
  [ "$at" -le "$settle" ] || break
  sleep $((at - waited))
  waited=$at
  samples+=" ${at}s: $(mib "$(vm_kib VmRSS)") MiB;"
done
if [ "$waited" -lt "$settle" ]; then
  sleep $((settle - waited))
  samples+=" ${settle}s: $(mib "$(vm_kib VmRSS)") MiB;"
fi
rss_settled=$(vm_kib VmRSS)
stored=$(sql -At -c "SELECT count(*) FROM public_works_workbook_imports")

file_mib=$(awk -v b="$file_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
ratio=$(awk -v g="$one_growth" -v b="$file_bytes" 'BEGIN { printf "%.1f", g * 1024 / b }')
limit_kib=$((rss_start + 100 * 1000 * 1000 / 1024))
echo "budget file: $file_bytes bytes ($file_mib MiB), $items pay items, $rows preview rows"
echo "one upload (201 in ${one_s}s):"
echo "  peak RSS growth: $(mib "$one_growth") MiB = ${ratio}x the file (aim <= 8x: $(verdict "$ratio" 8))"
echo "$concurrent uploads at once (all 201 in ${eight_s}s; $stored imports stored):"
echo "  peak RSS: $(mib "$eight_peak") MiB, growth $(mib "$eight_growth") MiB; resident after the last answer: $(mib "$rss_after") MiB"
echo "  most inspections at once: $max_busy (server log, $slots_seen slot lines; aim <= 2: $(verdict "${max_busy/unknown/99}" 2))"
echo "resident size: $(mib "$rss_start") MiB before the first upload;$samples"
echo "  after ${settle}s: $(mib "$rss_settled") MiB, start + 100 MB = $(mib "$limit_kib") MiB ($(verdict "$rss_settled" "$limit_kib"))"
