#!/bin/sh
# Made once; the scripted server presents these. Run in this directory to
# make them again (the fuzz seeds do not depend on their bytes).
set -eu
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cert() { # name keygen...
  n=$1; shift
  "$@" >"$t/$n.key" 2>/dev/null
  openssl req -new -x509 -key "$t/$n.key" -days 3650 -subj "/CN=fuzz $n" -outform DER -out "$n.der"
}
cert rsa openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert p256 openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
cert p384 openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384
cert ed25519 openssl genpkey -algorithm ED25519
openssl dsaparam -out "$t/dsap.pem" 2048 2>/dev/null
cert dsa openssl gendsa "$t/dsap.pem"
