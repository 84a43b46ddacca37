#!/usr/bin/env bash
# The configure-time checks of ZR_SERVER_URL and ZR_TLS_PINS (cmake/zr_settings.cmake), on a
# table of values that must pass and values that must stop the build.
set -uo pipefail
module=${1:?usage: check_settings.sh cmake/zr_settings.cmake}
pin=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=
pin2=e2Xh0rCvskkWluM7Hlae3DOqmAeKng13LnClHMCGe8o=
url=https://update.example.com/soft/zrvideo.zip
failed=0
check() {  # EXPECTED URL PINS
    local got=refused
    cmake -DZR_SERVER_URL="$2" -DZR_TLS_PINS="$3" -P "$module" >/dev/null 2>&1 && got=ok
    if [ "$got" != "$1" ]; then
        echo "FAIL: url [$2] pins [$3]: $got, expected $1"
        failed=1
    fi
}
check ok http://update.zelvar.example/soft/zrvideo.zip ""
check ok http://127.0.0.1:18080/soft/zrvideo.zip ""
check ok "$url" ""
check ok https://update.example.com:8443/soft/zrvideo.zip ""
check ok "https://[2001:db8::1]:443/soft/zrvideo.zip" ""
check ok "$url" "$pin"
check ok "$url" "$pin;$pin2"
check refused ftp://update.example.com/soft/zrvideo.zip ""
check refused HTTPS://update.example.com/soft/zrvideo.zip ""
check refused https://update.example.com ""
check refused https://update.example.com/ ""
check refused "https://update example.com/soft/zrvideo.zip" ""
check refused 'https://update.example.com/soft/zr"video.zip' ""
check refused 'https://update.example.com/soft\zrvideo.zip' ""
check refused "https://update.example.com/soft/zrvideo.zip#top" ""
check refused https://update.example.com:0/soft/zrvideo.zip ""
check refused https://update.example.com:65536/soft/zrvideo.zip ""
check refused https://update.example.com:08/soft/zrvideo.zip ""
check refused "https://update.example.com/$(printf 'a%.0s' {1..1023})" ""
check refused "$url" "$pin;"
check refused "$url" ";$pin"
check refused "$url" "$pin;;$pin2"
check refused "$url" "${pin%U=}V="
check refused "$url" "${pin%=}"
check refused "$url" "$pin $pin2"
check refused "$url" "not-a-pin"
[ $failed = 0 ] && echo "settings checks: all as expected"
exit $failed
