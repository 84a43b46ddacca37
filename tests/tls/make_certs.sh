#!/usr/bin/env bash
# Makes the TLS tests' certificates in DIR with openssl, fresh for each run:
#   root.pem        the test root (trusted: bundle.pem is the system's bundle plus this root)
#   inter.pem       an intermediate under it, which signs the servers' certificates
#   good.pem        zr-tls.test, server authentication (with the intermediate, as a server sends it)
#   other.pem       zr-other.test, otherwise like good
#   expired.pem     zr-tls.test, valid only in January 2020
#   usage.pem       zr-tls.test, for client authentication only
#   unknown.pem     zr-tls.test, from a root nobody trusts
#   leaf.key        the key of all zr-tls.test/zr-other.test certificates under the test root
#   unknown.key     the key of the unknown root's certificate
#   hosts           the test names on 127.0.0.1, for a hosts file
#   pins.env        base64 SHA-256 of each key's SubjectPublicKeyInfo, as curl --pinnedpubkey
# Host names, not addresses: Wine's certificate checks match names reliably, addresses not.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
system_bundle=${ZR_SYSTEM_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}
rm -rf "$dir"
mkdir -p "$dir/ca"
cd "$dir"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

cat >ca/ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[inter]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$ENV::ZR_CERT_NAME
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = DNS:$ENV::ZR_CERT_NAME
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

# sign CSR_KEY NAME ISSUER_CERT ISSUER_KEY SECTION OUT [ca dates...]
sign() {
    local subject_key=$1 name=$2 issuer_cert=$3 issuer_key=$4 section=$5 out=$6
    shift 6
    : >ca/index.txt
    openssl rand -hex 16 >ca/serial
    openssl req -new -key "$subject_key" -subj "/CN=$name" -out ca/req.csr
    ZR_CERT_NAME=$name openssl ca -batch -notext -config ca/ca.cnf -extensions "$section" \
        -cert "$issuer_cert" -keyfile "$issuer_key" -in ca/req.csr -out "$out" "$@" 2>/dev/null
}

key root.key
key inter.key
key leaf.key
key unknown.key
export ZR_CERT_NAME=unused
openssl req -new -x509 -key root.key -subj "/CN=zrupdater test root" -days 30 \
    -config ca/ca.cnf -extensions root -out root.pem
openssl req -new -x509 -key unknown.key -subj "/CN=zrupdater unknown root" -days 30 \
    -config ca/ca.cnf -extensions root -out unknown-root.pem
sign inter.key "zrupdater test intermediate" root.pem root.key inter inter.pem -days 30

leaf() {  # NAME SECTION OUT [dates...]
    local name=$1 section=$2 out=$3
    shift 3
    sign leaf.key "$name" inter.pem inter.key "$section" ca/leaf.pem "$@"
    cat ca/leaf.pem inter.pem >"$out"
}
leaf zr-tls.test server good.pem -days 30
leaf zr-other.test server other.pem -days 30
leaf zr-tls.test server expired.pem -startdate 20200101000000Z -enddate 20200201000000Z
leaf zr-tls.test client usage.pem -days 30
sign leaf.key zr-tls.test unknown-root.pem unknown.key server unknown.pem -days 30

cat "$system_bundle" root.pem >bundle.pem
printf '127.0.0.1\tlocalhost zr-tls.test zr-other.test\n::1\tlocalhost ip6-localhost\n' >hosts

pin() {
    openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A
}
{
    echo "ZR_TLS_PIN_LEAF=$(pin leaf.key)"
    echo "ZR_TLS_PIN_INTER=$(pin inter.key)"
    echo "ZR_TLS_PIN_ROOT=$(pin root.key)"
    echo "ZR_TLS_PIN_UNKNOWN=$(pin unknown.key)"
} >pins.env
rm -rf ca
