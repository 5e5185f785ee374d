#!/bin/sh
# POST {} over 64 keep-alive connections: the agent against nginx serving a
# fixed 200 JSON reply with its access log on, both in this run; then the
# agent's resident memory per idle keep-alive connection over 10,000 (half
# of them with an extra CR LF behind their request).
# Usage: [BENCH_SECONDS=10] [BENCH_ROUNDS=1] run.sh BUILD_DIR SOURCE_ROOT
set -eu
build=$1
root=$2
agent=$build/agent_side/pagent
work=$(mktemp -d)
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
ulimit -n 30000 2>/dev/null || true

wait_port() {
  i=0
  while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "port $1 did not open" >&2; exit 1; }
    sleep 0.1
  done
}

# Another server on either port would take part of the load unseen.
for port in 5000 5080; do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
    echo "port $port is already in use: stop what listens there first" >&2
    exit 1
  fi
done

HTTPD_MODE=release "$agent" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 20000; }
http {
  access_log $work/nginx.access;
  client_body_temp_path $work;
  server {
    listen 127.0.0.1:5080 reuseport;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"","serverTime":"2026-12-15T05:18:09.990050698Z","ports":{}}';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
wait_port 5000
wait_port 5080

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA
secs=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-1}
rate() { wrk -t4 -c64 -d"${secs}s" -s "$work/post.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
# Other work on the machine moves both figures: with BENCH_ROUNDS > 1 the
# two servers take turns and the medians are compared.
agent_rates=""
nginx_rates=""
# Time the host took from this machine during the rounds (steal), which
# moves the two servers unevenly.
cpu_before=$(head -1 /proc/stat)
i=0
while [ $i -lt "$rounds" ]; do
  agent_rates="$agent_rates $(rate http://127.0.0.1:5000/check-certificates)"
  nginx_rates="$nginx_rates $(rate http://127.0.0.1:5080/check-certificates)"
  i=$((i + 1))
done
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" $1; }
agent_rate=$(median "$agent_rates")
nginx_rate=$(median "$nginx_rates")
steal=$(python3 -c "
a, b = '$cpu_before'.split()[1:], '$(head -1 /proc/stat)'.split()[1:]
d = [int(y) - int(x) for x, y in zip(a, b)]
print(f'{100 * d[7] / max(1, sum(d)):.0f}')")
[ "$rounds" -gt 1 ] && echo "rounds: agent$agent_rates; nginx$nginx_rates; cpu time stolen by the host ${steal}%"
# Each agent round is set against the nginx round right after it, which ran
# under the nearest conditions; the ratio is the median of those.
ratio=$(python3 -c "import statistics; a = '$agent_rates'.split(); n = '$nginx_rates'.split(); print(f'{statistics.median(float(x) / float(y) for x, y in zip(a, n)):.2f}')")
echo "POST {} x64 keep-alive: agent $agent_rate req/s, nginx $nginx_rate req/s," \
  "ratio $ratio (target >= 0.8)"

if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "the agent ended during the load run:" >&2
  tail -5 "$work/agent.err" >&2
  exit 1
fi
python3 "$root/bench/httpd/idle.py" "$agent_pid" 10000
