#!/usr/bin/env bash
# /health-sized answers per second (wrk, 2 threads, 32 connections) of the agent's HTTP server
# on one plain listener and through the listener set, alternating, 3 rounds each; medians.
# Usage: bench/listener_set.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-10}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target listener_set_bench >/dev/null
bin="$root/build/bench/bench/listener_set_bench"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

run() {
  local port; port="$(free_port)"
  "$bin" "$1" "$port" >/dev/null &
  pid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.01; done
  wrk -t2 -c32 -d"${secs}s" "http://127.0.0.1:$port/health" | awk '/Requests\/sec/ {print $2}'
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}
median() { sort -n | sed -n 2p; }

direct=(); viaset=()
for i in 1 2 3; do
  if [ $((i % 2)) = 1 ]; then direct+=("$(run direct)"); viaset+=("$(run set)"); else viaset+=("$(run set)"); direct+=("$(run direct)"); fi
done
d=$(printf '%s\n' "${direct[@]}" | median)
s=$(printf '%s\n' "${viaset[@]}" | median)
echo "plain listener req/s: ${direct[*]} (median $d)"
echo "listener set req/s:   ${viaset[*]} (median $s)"
awk -v a="$s" -v b="$d" 'BEGIN { printf "set / plain:          %.3f\n", a / b }'
