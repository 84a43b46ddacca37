#!/usr/bin/env bash
# The signing step of the maker's build, for real: certificates made here with openssl, a small
# program built with the product's toolchain and signing settings, and `osslsigncode verify`.
#   signing_test.sh SOURCE_DIR WORK_DIR TEST_BUILD_UPDATER
set -euo pipefail
src=$1
work=$2
updater=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

# A root, a maker's code-signing certificate it issued (key under a password), the same as a
# PKCS#12 file, a time-stamping certificate, and a root that issued none of them.
echo "maker's secret" >pass.txt
quiet() { "$@" >/dev/null 2>&1 || fail "$*"; }
root() {
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}
issue() {  # name subject extensions [key password file]
  local passopt=(-nodes)
  [ -n "${4:-}" ] && passopt=(-passout "file:$4")
  quiet openssl req -newkey rsa:2048 "${passopt[@]}" -keyout "$1.key" -out "$1.csr" -subj "$2"
  printf '%b' "$3" >"$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
    -days 30 -extfile "$1.ext"
}
root ca "Zelvar Test Root"
root stranger "Somebody Else"
issue maker "/CN=Zelvar Studio/O=Zelvar" \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  pass.txt
issue tsa "/CN=Zelvar Test Time-Stamps" \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n'
cp pass.txt p12-pass.txt  # openssl reads one file once
quiet openssl pkcs12 -export -in maker.pem -inkey maker.key -passin file:pass.txt -certfile ca.pem \
  -out maker.p12 -passout file:p12-pass.txt
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $work
serial = $work/tsa.serial
crypto_device = builtin
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
certs = $work/ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 >tsa.serial

build() {  # dir cmake-args...
  local dir=$1
  shift
  cmake -S "$src/tests/win/signing/project" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" -DZR_SOURCE="$src" "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1
}
verify() {  # root file [more verify options]
  local root=$1 file=$2
  shift 2
  osslsigncode verify -CAfile "$root" "$@" -in "$file" 2>&1
}

# 1. A PEM certificate and its key under a password: signed; only the maker's root vouches for it.
build pem -DZR_SIGN_CERT="$work/maker.pem" -DZR_SIGN_KEY="$work/maker.key" \
  -DZR_SIGN_PASSWORD_FILE="$work/pass.txt" || { cat pem.log; fail "signed build (PEM)"; }
out=$(verify ca.pem pem/signme.exe) || { echo "$out"; fail "verify (PEM)"; }
grep -q "Signature verification: ok" <<<"$out" || { echo "$out"; fail "no good signature (PEM)"; }
grep -q "CN=Zelvar Studio" <<<"$out" || { echo "$out"; fail "the maker is the signer"; }
if verify stranger.pem pem/signme.exe >stranger.out; then
  cat stranger.out
  fail "a root that issued nothing vouches for the program"
fi
grep -q "maker's secret" pem/build.ninja pem/CMakeCache.txt &&
  fail "the password reached the build files"
grep -q "maker's secret" pem.log && fail "the password reached the build's output"
ok "PEM certificate and encrypted key"

# The program's name as the system shows it (the consent prompt among others) and the address
# are the build's, both in SpcSpOpusInfo as ASCII texts: [1] and its length before each.
osslsigncode extract-signature -in pem/signme.exe -out pem.sig >/dev/null 2>&1 ||
  fail "extract the signature"
hex() { od -An -tx1 | tr -d ' \n'; }
name=81$(printf '%02x' 9)$(printf 'zrupdater' | hex)
address=80$(printf '%02x' 26)$(printf 'http://www.zelvar.example/' | hex)
grep -q "$name" <(hex <pem.sig) || fail "the program's name is not in the signature"
grep -q "$address" <(hex <pem.sig) || fail "the maker's address is not in the signature"
ok "the program's name and address"

# 2. A PKCS#12 file with a time stamp from a server: the signature carries a time stamp that the
#    time-stamping root vouches for.
python3 "$src/tests/win/signing/tsa_server.py" "$work" "$work/tsa.port" &
tsa=$!
trap 'kill $tsa 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f tsa.port ] && break; sleep 0.05; done
[ -f tsa.port ] || fail "the time-stamp server did not start"
build p12 -DZR_SIGN_CERT="$work/maker.p12" -DZR_SIGN_PASSWORD_FILE="$work/pass.txt" \
  -DZR_SIGN_TIMESTAMP_URL="http://127.0.0.1:$(cat tsa.port)/" || {
  cat p12.log
  fail "signed build (PKCS#12, time stamp)"
}
out=$(verify ca.pem p12/signme.exe -TSA-CAfile ca.pem) || { echo "$out"; fail "verify (PKCS#12)"; }
grep -q "Signature verification: ok" <<<"$out" || { echo "$out"; fail "no good signature (PKCS#12)"; }
grep -qi "Timestamp Server Signature verification: ok" <<<"$out" ||
  { echo "$out"; fail "no good time stamp"; }
ok "PKCS#12 file with a time stamp"

# 3. A time-stamp server that can't be reached fails the build and leaves no signed program.
kill $tsa
wait $tsa 2>/dev/null || true
if build dead -DZR_SIGN_CERT="$work/maker.p12" -DZR_SIGN_PASSWORD_FILE="$work/pass.txt" \
  -DZR_SIGN_TIMESTAMP_URL="http://127.0.0.1:$(cat tsa.port)/"; then
  fail "a build whose signing failed succeeded"
fi
[ ! -e dead/signme.exe.signed ] || fail "a half-signed program was left behind"
grep -q "signing failed:" dead.log || { cat dead.log; fail "the failure is not said"; }
ok "unreachable time-stamp server fails the build"

# 4. Without the settings the build is unsigned, as the test build's updater is.
build plain || { cat plain.log; fail "unsigned build"; }
for f in plain/signme.exe "$updater"; do
  if verify ca.pem "$f" >unsigned.out; then
    cat unsigned.out
    fail "$f is signed"
  fi
  grep -qi "no signature" unsigned.out || { cat unsigned.out; fail "$f: not said unsigned"; }
done
ok "no settings: unsigned"

# 5. Settings that can't work stop at configuration.
expect_refused() {  # what cmake-args...
  local what=$1
  shift
  if build refused "$@"; then fail "configured with $what"; fi
  rm -rf refused refused.log
}
expect_refused "a certificate without its key" -DZR_SIGN_CERT="$work/maker.pem"
expect_refused "a missing certificate" -DZR_SIGN_CERT="$work/none.pem" -DZR_SIGN_KEY="$work/maker.key"
expect_refused "a key without a certificate" -DZR_SIGN_KEY="$work/maker.key"
ok "incomplete settings refused"
