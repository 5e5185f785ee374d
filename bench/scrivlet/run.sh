#!/bin/sh
# Makes a corpus of varied certificates with the openssl CLI and runs the
# renderer benchmark on it. Arguments: build folder, source root.
set -eu
build=$(cd "$1" && pwd)
dir=$(mktemp -d /tmp/scrivlet-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
q() { "$@" >/dev/null 2>&1; }
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
keyUsage = critical, digitalSignature, keyEncipherment, keyCertSign
extendedKeyUsage = serverAuth, clientAuth, codeSigning
subjectAltName = DNS:a.example, DNS:b.example, IP:127.0.0.1, IP:2001:db8::1, email:x@example.org
basicConstraints = critical, CA:TRUE, pathlen:2
nameConstraints = permitted;DNS:.example.org
crlDistributionPoints = URI:http://c.example/1.crl, URI:http://c.example/2.crl
certificatePolicies = 2.23.140.1.2.1, 1.3.6.1.4.1.1
nsComment = "benchmark corpus"
authorityInfoAccess = OCSP;URI:http://o.example/, caIssuers;URI:http://ca.example/ca.crt
[plain]
basicConstraints = CA:FALSE
subjectAltName = DNS:www.example.org
[many]
subjectAltName = @sans
[sans]
CNF
i=1
while [ $i -le 1000 ]; do echo "DNS.$i = host$i.example.org" >> ext.cnf; i=$((i+1)); done
cert() { # key extensions name
  q openssl req -x509 -new -key "$1.pem" -days 365 -config ext.cnf -extensions "$2" \
    -subj "/C=DE/ST=Berlin/O=Example Trust/OU=Ops/CN=$3" -outform DER -out "$3.der"
}
for bits in 1024 2048 3072 4096; do
  q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa$bits.pem
  cert rsa$bits ext rsa$bits
  cert rsa$bits plain rsa$bits-plain
done
for c in P-224 P-256 P-384 P-521; do
  q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$c -out $c.pem
  cert $c ext ec$c
  cert $c plain ec$c-plain
done
cert rsa2048 many sans1000
# A 60,000-byte serial number, the most a certificate can carry within one
# handshake message; timed on its own, not part of the corpus.
mkdir big
serial=$(openssl rand -hex 60000)
q openssl req -x509 -new -key rsa2048.pem -days 365 -config ext.cnf -extensions plain \
  -subj "/CN=serial60k" -set_serial "0x7${serial#?}" -outform DER -out big/serial60k.der
"$build/bench/scrivlet/scrivlet_bench" "${SCRIVLET_BENCH_SECONDS:-1}" --once big/serial60k.der ./*.der
