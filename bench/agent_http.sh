#!/usr/bin/env bash
# Start-up and /health figures of the release agent: time from exec to the first 200 of /health,
# idle resident memory, and /health requests per second (wrk, 32 connections) next to a bare
# Boost.Beast server answering the same bytes. Usage: bench/agent_http.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-10}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent bare_beast_server >/dev/null
agent="$root/build/bench/agent/app/kelto-agent"
bare="$root/build/bench/bench/bare_beast_server"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)); }

data="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$data"; }
trap cleanup EXIT

port="$(free_port)"
start_ns=$(date +%s%N)
KELTO_DATA_DIR="$data" "$agent" --standalone --port "$port" 2>"$data/agent.log" &
apid=$!
pids+=("$apid")
until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.001; done
first_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status")

wrk_rps() { wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
agent_rps=$(wrk_rps "http://127.0.0.1:$port/health")

bport="$(free_port)"
"$bare" "$bport" >/dev/null &
pids+=("$!")
until curl -sf -o /dev/null "http://127.0.0.1:$bport/health"; do sleep 0.01; done
bare_rps=$(wrk_rps "http://127.0.0.1:$bport/health")

echo "exec to first /health 200: ${first_ms} ms"
echo "idle resident memory:      $((rss_kb / 1024)) MB (${rss_kb} kB)"
echo "/health req/s (agent):     ${agent_rps}"
echo "/health req/s (bare Beast): ${bare_rps}"
awk -v a="$agent_rps" -v b="$bare_rps" 'BEGIN { printf "agent / bare:              %.2f\n", a / b }'
