#!/bin/sh
# Resident memory of the release agent: peak and after-request for one
# request naming a host of 100 MB, then before and after 20 clients that
# reset their connection while their request is served. Runs in a network
# namespace of its own: port 5000 is the agent's, and a look-up can reach
# no outside name server.
# Usage: [BENCH_LARGE_MB=100] run.sh BUILD_DIR SOURCE_ROOT
set -eu
build=$1
root=$2
if [ -z "${PAGENT_MEMORY_NETNS:-}" ]; then
  exec env PAGENT_MEMORY_NETNS=1 unshare --net sh -c 'ip link set lo up && exec sh "$0" "$1" "$2"' "$0" "$build" "$root"
fi
agent=$build/agent_side/pagent
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

start_agent() {
  HTTPD_MODE=release "$agent" >/dev/null 2>"$work/agent.err" &
  agent_pid=$!
  i=0
  while ! python3 -c "import socket; socket.create_connection(('127.0.0.1', 5000), 1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "the agent did not start" >&2; exit 1; }
    sleep 0.1
  done
}
stop_agent() {
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}

# A fresh agent for each, so that one figure does not carry the other.
start_agent
python3 "$root/bench/memory/memory.py" large "$agent_pid" "${BENCH_LARGE_MB:-100}"
stop_agent
start_agent
python3 "$root/bench/memory/memory.py" resets "$agent_pid" 20
stop_agent
