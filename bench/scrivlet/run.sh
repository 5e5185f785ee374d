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
# 2,700 empty Subject Alternative Name extensions and one with 15,000 empty
# DNS names: each occurrence shows the last one's list, so the text would
# grow with the square of the certificate's size. And a policy identifier of
# 60,000 bytes, all but its first byte one arc under 2.25, shown in decimal.
q openssl pkey -in P-256.pem -pubout -outform DER -out big/p256.spki
python3 - big/p256.spki big/repeated-san.der big/policy-arc60k.der <<'PY'
import sys
def tlv(tag, c):
    n = len(c)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + c
def seq(*parts): return tlv(0x30, b''.join(parts))
def oid(text):
    arcs = [int(x) for x in text.split('.')]
    out = b''
    for v in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        b = [v & 0x7f]
        v >>= 7
        while v:
            b.insert(0, 0x80 | (v & 0x7f))
            v >>= 7
        out += bytes(b)
    return tlv(6, out)
spki = open(sys.argv[1], 'rb').read()
san = oid('2.5.29.17')
exts = [seq(san, tlv(4, seq()))] * 2700 + [seq(san, tlv(4, seq(*[tlv(0x82, b'')] * 15000)))]
alg = seq(oid('1.2.840.10045.4.3.2'))
name = seq(tlv(0x31, seq(oid('2.5.4.3'), tlv(0x0c, b'repeated'))))
def cert(exts):
    tbs = seq(tlv(0xa0, tlv(2, b'\x02')), tlv(2, b'\x01'), alg, name,
              seq(tlv(0x17, b'210305090702Z'), tlv(0x17, b'310305090702Z')), name, spki, tlv(0xa3, seq(*exts)))
    return seq(tbs, alg, tlv(3, b'\x00' + b'\x11' * 64))
open(sys.argv[2], 'wb').write(cert(exts))
arc = tlv(6, b'\x69' + b'\xff' * 59998 + b'\x7f')
open(sys.argv[3], 'wb').write(cert([seq(oid('2.5.29.32'), tlv(4, seq(seq(arc))))]))
PY
"$build/bench/scrivlet/scrivlet_bench" "${SCRIVLET_BENCH_SECONDS:-1}" --once big/serial60k.der \
  --once big/repeated-san.der --once big/policy-arc60k.der ./*.der
