#!/usr/bin/env bash
# Makes the signed packages of the Wine tests with the real tools: 7z (UTF-8 names flagged),
# minisign with the test keys, and the signature put into the archive comment.
# usage: make_packages.sh OUT_DIR STANDIN_V21_EXE FIXTURES_DIR
set -euo pipefail
out=$1 standin=$2 fixtures=$3
rm -rf "$out"
mkdir -p "$out/tree/bin"
cp "$standin" "$out/tree/Zelvar视频助手.exe"
echo "legacy" >"$out/tree/video.exe"
echo "core library" >"$out/tree/bin/core.dll"
echo "说明" >"$out/tree/视频说明.txt"
(cd "$out/tree" && 7z a -tzip -mcu=on ../unsigned.zip . >/dev/null)

embed() {  # archive signature output: comment length set, signature appended
  python3 - "$1" "$2" "$3" <<'PY'
import sys
zip_bytes = bytearray(open(sys.argv[1], 'rb').read())
sig = open(sys.argv[2], 'rb').read()
assert zip_bytes[-22:-18] == b'PK\x05\x06' and zip_bytes[-2:] == b'\0\0'
zip_bytes[-2:] = len(sig).to_bytes(2, 'little')
open(sys.argv[3], 'wb').write(bytes(zip_bytes) + sig)
PY
}
sign() {  # key comment output
  minisign -S -q -s "$fixtures/$1" -m "$out/unsigned.zip" -x "$out/sig" -t "$2" </dev/null
  embed "$out/unsigned.zip" "$out/sig" "$out/$3"
}
sign test.key "version=2.1.0.0" signed.zip
sign other.key "version=2.1.0.0" other.zip
sign test.key "version=1.0.0.0" old.zip

# Many small files in sub-folders, for the installation killed at many moments.
python3 - "$out/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(4):
    for f in range(40):
        p = os.path.join(root, 'd%d' % d, 'f%d.dat' % f)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, 'wb').write(b'new %d %d ' % (d, f) + b'n' * (300 + f))
for f in range(20):
    p = os.path.join(root, 'added', 'g%d.dat' % f)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(b'added %d' % f)
PY
(cd "$out/many" && 7z a -tzip -mcu=on ../many-unsigned.zip . >/dev/null)
minisign -S -q -s "$fixtures/test.key" -m "$out/many-unsigned.zip" -x "$out/sig" \
  -t "version=2.1.0.0" </dev/null
embed "$out/many-unsigned.zip" "$out/sig" "$out/many.zip"
