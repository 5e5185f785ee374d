#!/bin/sh
# Makes a corpus of real-world-shaped certificates (roots, intermediates and
# leaves with the usual extensions) and runs the parser benchmark on it.
set -eu
build=$(cd "$1" && pwd)
dir=$(mktemp -d /tmp/pagent-bench-x509.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
q() { "$@" >/dev/null 2>&1; }
leafext() {
  cat > "$1.cnf" <<CNF
[v3]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:$1.example.com,DNS:www.$1.example.com,DNS:api.$1.example.com,DNS:*.cdn.$1.example.com,DNS:m.$1.example.com
certificatePolicies=2.23.140.1.2.1
authorityInfoAccess=OCSP;URI:http://ocsp.example.com,caIssuers;URI:http://certs.example.com/int.der
crlDistributionPoints=URI:http://crl.example.com/int.crl
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
}
cat > ca.cnf <<CNF
[v3]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,digitalSignature,keyCertSign,cRLSign
extendedKeyUsage=serverAuth,clientAuth
certificatePolicies=2.23.140.1.2.1,2.23.140.1.2.2
authorityInfoAccess=OCSP;URI:http://ocsp.example.com
crlDistributionPoints=URI:http://crl.example.com/root.crl
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
for kind in rsa ec; do
  if [ $kind = rsa ]; then rootkey=rsa:4096; key=rsa:2048; else rootkey="ec -pkeyopt ec_paramgen_curve:P-384"; key="ec -pkeyopt ec_paramgen_curve:P-256"; fi
  q openssl req -x509 -nodes -days 3650 -newkey $rootkey -keyout root-$kind.key -out root-$kind.pem \
    -subj "/C=US/O=Example Trust Services LLC/OU=www.example.com/CN=Example Root $kind" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  q openssl x509 -in root-$kind.pem -outform DER -out root-$kind.der
  q openssl req -new -nodes -newkey $key -keyout int-$kind.key -out int-$kind.csr \
    -subj "/C=US/O=Example Trust Services LLC/CN=Example Issuing CA $kind 1"
  q openssl x509 -req -in int-$kind.csr -CA root-$kind.pem -CAkey root-$kind.key -days 1825 -set_serial 0x$(openssl rand -hex 16) \
    -extfile ca.cnf -extensions v3 -out int-$kind.pem
  q openssl x509 -in int-$kind.pem -outform DER -out int-$kind.der
  for n in 1 2 3; do
    leafext leaf$n$kind
    q openssl req -new -nodes -newkey $key -keyout l.key -out l.csr \
      -subj "/C=US/ST=California/L=San Francisco/O=Example Inc./CN=leaf$n$kind.example.com"
    q openssl x509 -req -in l.csr -CA int-$kind.pem -CAkey int-$kind.key -days 90 -set_serial 0x$(openssl rand -hex 16) \
      -extfile leaf$n$kind.cnf -extensions v3 -outform DER -out leaf$n-$kind.der
  done
done
"$build/bench/x509/bench_x509" "$dir"
