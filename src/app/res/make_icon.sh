#!/usr/bin/env bash
# Redraws zrupdater.ico (a download arrow on a blue tile) with ImageMagick; the .ico is committed.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 256 48 32 16; do
  convert -size 256x256 xc:none -fill '#1f6fd1' -draw 'roundrectangle 8,8 247,247 40,40' \
    -fill white -draw 'polygon 128,206 56,122 100,122 100,46 156,46 156,122 200,122' \
    -fill '#ffd23f' -draw 'rectangle 56,214 200,230' -resize "${s}x${s}" "$tmp/icon_$s.png"
done
convert "$tmp"/icon_16.png "$tmp"/icon_32.png "$tmp"/icon_48.png "$tmp"/icon_256.png zrupdater.ico
