#!/usr/bin/env bash
# Saves docs/screenshots/update.png and notice.png: the real zrupdater.exe under Wine on a
# virtual display, each window cropped from the screen by its own rectangle.
#   tests/win/screenshots.sh [BUILD_DIR]      (default build/windows-test)
# Uses the running Wine session when DISPLAY and WINEPREFIX are set, else starts its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/windows-test}
exe=$build/src/app/zrupdater.exe
probe=$build/tests/e2e/zr_probe.exe
for f in "$exe" "$probe"; do
  [ -f "$f" ] || { echo "missing $f: build the windows-test preset first" >&2; exit 1; }
done

own_session=
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  source scripts/wine-session.sh
  ZR_DISPLAY=${ZR_DISPLAY:-:78} wine_session_start
  own_session=1
fi
scratch=$(mktemp -d "$root/build/screenshots.XXXXXX")
cleanup() {
  rm -rf "$scratch"
  [ -n "$own_session" ] && wine_session_stop
  return 0
}
trap cleanup EXIT

# Title bars in a face that has the Chinese glyphs, as on a Chinese system: the caption font's
# character set becomes GB2312.
caption_font=F5FFFFFF000000000000000000000000BC02000000000086000000224D00530020005300680065006C006C00200044006C00670000000000000000000000000000000000000000000000000000000000000000000000000000000000
scripts/wine-run reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v CaptionFont \
  /t REG_BINARY /d "$caption_font" /f >/dev/null 2>&1

notice='《Zelvar视频助手》升级程序'
update='《Zelvar视频助手》正在更新中....'
cp "$exe" "$scratch/"
(cd "$scratch" && exec "$root/scripts/wine-run" zrupdater.exe) >/dev/null 2>&1 &
app=$!

crop() {  # crop NAME "x y w h"
  local x y w h
  read -r x y w h <<<"$2"
  sleep 0.4  # let the window paint
  import -window root "$scratch/screen.png"
  mkdir -p docs/screenshots
  convert "$scratch/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "docs/screenshots/$1.png"
  echo "docs/screenshots/$1.png: ${w}x${h}"
}

scripts/wine-run "$probe" rect "$notice" 15000 >/dev/null
rect=$(scripts/wine-run "$probe" rect "$update" 15000)
crop update "$rect"
# The notice window as it looks before and behind the update window: alone.
scripts/wine-run "$probe" escape "$update" 5000
sleep 0.3
rect=$(scripts/wine-run "$probe" rect "$notice" 5000)
crop notice "$rect"
scripts/wine-run "$probe" escape "$notice" 5000
wait "$app" || true
