#!/usr/bin/env bash
# make demo: a real update end to end on this machine. Builds the release zrupdater.exe for a
# loopback server, makes and signs a demo package (version 2 of a stand-in application, a few
# files, one with a Chinese name) with a demo key, serves it with nginx, runs the updater under
# Wine on a virtual display in a scratch directory holding version 1, answers its message box and
# tells what happened. Screenshots go to build/demo/ (ZR_DEMO_DOCS=1: docs/screenshots/ too).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=${ZR_DEMO_PORT:-18181}
out=$root/build/demo
jobs=${ZR_JOBS:-8}

bash scripts/deps.sh

# A demo key of its own, made once; it has no password (-W), so keep it out of real use.
mkdir -p "$out/key"
if [ ! -f "$out/key/demo.key" ]; then
  minisign -G -W -p "$out/key/demo.pub" -s "$out/key/demo.key" >/dev/null
fi
demo_pub=$(sed -n 2p "$out/key/demo.pub")

echo "== building the release exe for http://127.0.0.1:$port (trusting the demo key only)"
cmake --preset windows -B "$out/build" -DZR_SERVER_HOST="127.0.0.1:$port" \
  -DZR_DOWNLOAD_PAGE_HOST="127.0.0.1:$port" -DZR_TRUSTED_KEYS="$demo_pub" >/dev/null
cmake --build "$out/build" -j "$jobs" --target zrupdater zr_probe zr_standin_v1 zr_standin_v2 \
  >/dev/null
echo "== building the maker's tool"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target zrpack >/dev/null

source scripts/wine-session.sh
wine_make_template

e2e=$out/build/tests/e2e
echo "== running the update under Wine (its own network namespace, nginx on 127.0.0.1:$port)"
python3 tests/e2e/e2e.py --demo --build "$out" --source "$root" --port "$port" \
  --updater "$out/build/src/app/zrupdater.exe" --probe "$e2e/zr_probe.exe" \
  --standin-v1 "$e2e/zr_standin_v1.exe" --standin-v2 "$e2e/zr_standin_v2.exe" \
  --key "$out/key/demo.key" --pack "$root/build/native/tools/zrpack" --json "$out/demo.json" \
  >"$out/demo.log" || { cat "$out/demo.log"; exit 1; }

python3 - "$out/demo.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))[0]
print()
print("What the updater showed (ms after its start):")
for line in r["windows"]:
    print("  " + line)
print("Progress values seen:", ", ".join(str(b) for b in r["bars_seen"]))
print("Requests to the server:")
for line in r["requests"]:
    print("  " + line)
print("Files replaced:", ", ".join(r["replaced"]) or "none")
print("Files added:   ", ", ".join(r["added"]) or "none")
print("Files removed: ", ", ".join(r["removed"]) or "none")
print("Application starts:")
for line in r["app_starts"]:
    print("  " + line)
print("Exit code of zrupdater.exe:", r["exit_code"])
print()
print("What it wrote to zrupdater.log in its folder (seconds after its start):")
for line in r["run_log"]:
    print("  " + line)
EOF

# Cropped to the windows; ZR_DEMO_DOCS=1 also refreshes the README's copies. The demo runs in
# the 64-bit prefix, as most users do.
shots=$out/e2e-artifacts/win64/demo
for name in downloading success-box restarted; do
  cp "$shots/$name.png" "$out/$name.png"
  cp "$shots/$name-cropped.png" "$out/$name-cropped.png"
  if [ "${ZR_DEMO_DOCS:-0}" = 1 ]; then
    cp "$shots/$name-cropped.png" "docs/screenshots/demo-$name.png"
  fi
done
echo
echo "Screenshots: $out/{downloading,success-box,restarted}{,-cropped}.png"
