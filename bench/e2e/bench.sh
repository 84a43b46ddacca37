#!/usr/bin/env bash
# The whole update of a large package (default 100 MB) under Wine, from the updater's start to the
# success box, against curl -o and unzip -o -q of the same package natively, same server, same run.
# Usage: bench/e2e/bench.sh [MB]   (run by hand; never part of the tests)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
mb=${1:-100}
cmake --preset windows-test >/dev/null
cmake --build --preset windows-test -j "${ZR_JOBS:-8}" --target zrupdater zr_probe zr_standin_v1 \
  zr_standin_v2 >/dev/null
source scripts/wine-session.sh
wine_make_template
b=$root/build/windows-test
python3 tests/e2e/e2e.py --bench "$mb" --build "$b" --source "$root" \
  --updater "$b/src/app/zrupdater.exe" --probe "$b/tests/e2e/zr_probe.exe" \
  --standin-v1 "$b/tests/e2e/zr_standin_v1.exe" --standin-v2 "$b/tests/e2e/zr_standin_v2.exe" \
  --json "$b/bench-e2e.json" >"$b/bench-e2e.log" || { cat "$b/bench-e2e.log"; exit 1; }
python3 - "$b/bench-e2e.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))[0]
print("package: %.1f MB" % (r["package_bytes"] / 1e6))
rows = [
    ("native: curl -o", r["native_curl_s"]),
    ("native: unzip -o -q", r["native_unzip_s"]),
    ("native: total", r["native_total_s"]),
    ("zrupdater under Wine: start to success box", r["updater_start_to_box_s"]),
    ("  start to notice window", r["phase_start_to_notice_s"]),
    ("  notice to update window (timer 100 ms)", r["phase_handover_s"]),
    ("  download (nginx's request time)", r["phase_download_s"]),
    ("  update window to last byte sent", r["phase_update_window_to_last_byte_s"]),
    ("  last byte to first unpacked file (check)", r.get("phase_check_s", float("nan"))),
    ("  first unpacked file to box (unpack, clean-up)", r.get("phase_unpack_to_box_s", float("nan"))),
]
for name, v in rows:
    print("%-50s %8.2f s" % (name, v))
print("%-50s %8.2f x" % ("ratio updater / native", r["ratio"]))
PY
