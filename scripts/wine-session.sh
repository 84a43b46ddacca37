# Sourced by the test and demo scripts: two Wine prefixes made once per machine and copied for
# each run, one persistent wineserver and one virtual display for the whole run. template/ is the
# 64-bit prefix (WoW64), which is what users of the 32-bit updater have on 64-bit Windows: the
# session's prefix and the end-to-end cases' are made from it. template-win32/ is a 32-bit
# prefix, in which the end-to-end cases run a second time.
# Sets WINEPREFIX, DISPLAY and Wine's own variables of scripts/wine.env (WINEDEBUG,
# WINEDLLOVERRIDES); wine_session_stop ends what wine_session_start began.

ZR_ROOT=${ZR_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
ZR_WINE_DIR=${ZR_WINE_DIR:-$ZR_ROOT/build/wine}

# Exports the whole environment of Wine's processes, scripts/wine.env: for a Wine process of its
# own (scripts/wine-run) or in a subshell. A WINEDEBUG set by hand wins, for debugging.
wine_env() {
  local debug=${WINEDEBUG:-}
  set -a
  source "$ZR_ROOT/scripts/wine.env"
  set +a
  WINEDEBUG=${debug:-$WINEDEBUG}
}

# A plain `wine` run from the shell that sourced this file gets Wine's own variables too; the
# locale stays that shell's, for its other tools.
_zr_debug=${WINEDEBUG:-}
eval "$(grep '^WINE' "$ZR_ROOT/scripts/wine.env")"
export WINEDLLOVERRIDES WINEDEBUG=${_zr_debug:-$WINEDEBUG}
unset _zr_debug

# Makes one template: wine_make_one_template FOLDER WINEARCH.
wine_make_one_template() {
  local template=$1 arch=$2
  # The mark holds the template's make; bump it when the way the templates are made changes.
  [ "$(cat "$template/.zr-ready" 2>/dev/null)" = 3 ] && return 0
  rm -rf "$template"
  mkdir -p "$ZR_WINE_DIR"
  echo "wine: making a $arch prefix (once per machine)"
  (
    # Made under the Chinese locale so that the prefix takes code page 936 and CJK UI fonts.
    wine_env
    export WINEPREFIX=$template WINEARCH=$arch
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
  )
  # Wine writes the prefix's kind into system.reg: one of the wrong kind (or none, wine64
  # missing) must not pass for the other.
  if ! grep -q "^#arch=$arch\$" "$template/system.reg" 2>/dev/null; then
    echo "wine: $template is not a $arch prefix (for win64: is wine64 installed?)" >&2
    return 1
  fi
  echo 3 >"$template/.zr-ready"
}

wine_make_template() {
  wine_make_one_template "$ZR_WINE_DIR/template" win64
  wine_make_one_template "$ZR_WINE_DIR/template-win32" win32
}

wine_session_start() {
  wine_make_template
  export WINEPREFIX=${WINEPREFIX:-$ZR_WINE_DIR/prefix}
  rm -rf "$WINEPREFIX"
  cp -a "$ZR_WINE_DIR/template" "$WINEPREFIX"
  if [ -z "${ZR_KEEP_DISPLAY:-}" ]; then
    local display=${ZR_DISPLAY:-:77}
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    ZR_XVFB_PID=$!
    export DISPLAY=$display
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X${display#:}" ] && break
      sleep 0.1
    done
  fi
  wineserver -p
  # Warm the server so that the first test does not pay for it.
  wine cmd /c exit 0 >/dev/null 2>&1 || true
}

wine_session_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "${ZR_XVFB_PID:-}" ]; then
    kill "$ZR_XVFB_PID" 2>/dev/null || true
    wait "$ZR_XVFB_PID" 2>/dev/null || true
  fi
}
