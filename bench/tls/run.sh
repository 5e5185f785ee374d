#!/bin/sh
# Probe throughput against nginx on loopback: a three-certificate ECDSA P-256
# chain and an RSA-2048 chain, each over TLS 1.3 and TLS 1.2, at 8 and 64
# concurrent probes. Usage: run.sh BUILD_DIR SOURCE_ROOT
set -eu
build=$(cd "$1" && pwd)
bin=$build/bench/tls/bench_tls
secs=${BENCH_SECONDS:-3}
[ -x "$bin" ] || { echo "bench_tls not built"; exit 1; }
dir=$(mktemp -d /tmp/bench_tls.XXXXXX)
trap 'if [ -f "$dir/nginx.pid" ]; then kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; fi; sleep 0.5; rm -rf "$dir"' EXIT
cd "$dir"
q() { "$@" >/dev/null 2>&1; }
mkchain() { # name keyopts
  n=$1; shift
  q openssl req -x509 -newkey "$@" -nodes -keyout "$n-root.key" -out "$n-root.pem" -days 30 -subj "/CN=$n root"
  q openssl req -newkey "$@" -nodes -keyout "$n-mid.key" -out "$n-mid.csr" -subj "/CN=$n mid"
  printf 'basicConstraints=CA:TRUE\n' > ca.ext
  q openssl x509 -req -in "$n-mid.csr" -CA "$n-root.pem" -CAkey "$n-root.key" -CAcreateserial -out "$n-mid.pem" -days 30 -extfile ca.ext
  q openssl req -newkey "$@" -nodes -keyout "$n-leaf.key" -out "$n-leaf.csr" -subj "/CN=localhost"
  q openssl x509 -req -in "$n-leaf.csr" -CA "$n-mid.pem" -CAkey "$n-mid.key" -CAcreateserial -out "$n-leaf.pem" -days 30
  cat "$n-leaf.pem" "$n-mid.pem" "$n-root.pem" > "$n-chain.pem"
}
mkchain ecdsa ec -pkeyopt ec_paramgen_curve:P-256
mkchain rsa rsa:2048
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
p1=$(port); p2=$(port); p3=$(port); p4=$(port)
block() { # port chain proto
  cat <<EOB
  server { listen 127.0.0.1:$1 ssl; ssl_certificate $dir/$2-chain.pem; ssl_certificate_key $dir/$2-leaf.key;
           ssl_protocols $3; ssl_session_tickets off; ssl_session_cache off; return 200; }
EOB
}
workers=$(nproc)
cat > nginx.conf <<EOC
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
$(block "$p1" ecdsa TLSv1.3)
$(block "$p2" ecdsa TLSv1.2)
$(block "$p3" rsa TLSv1.3)
$(block "$p4" rsa TLSv1.2)
}
EOC
nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon on;'
sleep 0.5
for c in 8 64; do
  "$bin" "$p1" "$c" "$secs" "ecdsa-p256 TLS1.3"
  "$bin" "$p2" "$c" "$secs" "ecdsa-p256 TLS1.2"
  "$bin" "$p3" "$c" "$secs" "rsa-2048 TLS1.3"
  "$bin" "$p4" "$c" "$secs" "rsa-2048 TLS1.2"
done
