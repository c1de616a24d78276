#!/usr/bin/env bash
# /health latency of the release agent under floods of 4,200 connections (its cap is 4,096), in a
# private network namespace (with TLS the agent also listens on port 80): silent connections and
# stalled request bodies over plain HTTP; silent connections and stalled TLS handshakes with
# webui_tls on; the same two with TLS on while the agent runs as a user of its own under a limit
# of 1,500 threads (root is not held to one). The flood client asks for /health on a new
# connection every 50 ms; a second round reopens every connection the agent closes.
# Usage: bench/connection_flood.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-15}"
if [ "${KELTO_BENCH_IN_NS:-}" != 1 ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target kelto-agent connection_flood >/dev/null
  exec env KELTO_BENCH_IN_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
agent="$root/build/bench/agent/app/kelto-agent"
flood="$root/build/bench/bench/connection_flood"
conns=4200
threads=1500
uid=$((60000 + $$ % 5000))

data=""
apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$data" ] && rm -rf "$data"
  return 0
}
trap cleanup EXIT

# start_agent tls|plain [limited]
start_agent() {
  data="$(mktemp -d)"
  local scheme=http
  if [ "$1" = tls ]; then echo '{"webui_tls": true}' >"$data/config.json"; scheme=https; fi
  local launch=()
  if [ "${2:-}" = limited ]; then
    chown -R "$uid:$uid" "$data"
    launch=(prlimit --nproc="$threads" setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  fi
  HOME="$data" KELTO_DATA_DIR="$data" "${launch[@]}" "$agent" --standalone --port 18680 2>"$data/agent.log" &
  apid=$!
  until curl -skf -o /dev/null "$scheme://127.0.0.1:18680/health"; do sleep 0.05; done
}

stop_agent() {
  kill "$apid" 2>/dev/null || true
  wait "$apid" 2>/dev/null || true
  apid=""
  rm -rf "$data"
  data=""
}

# run label tls|plain kind [limited]; $refill is "refill" in the second round
run() {
  start_agent "$2" "${4:-}"
  local tls=""
  [ "$2" = tls ] && tls=tls
  local n=$conns
  [ "$3" = none ] && n=0
  local kind=$3
  [ "$kind" = none ] && kind=silent
  printf '%-34s %s' "$1" "$("$flood" 127.0.0.1 18680 "$kind" "$n" "$secs" $tls $refill)"
  if kill -0 "$apid" 2>/dev/null; then
    printf '; agent alive, %s threads\n' "$(awk '/Threads/ {print $2}' "/proc/$apid/status")"
  else
    printf '; agent ended: %s\n' "$(tail -1 "$data/agent.log")"
  fi
  stop_agent
}

for refill in "" refill; do
  echo "flood ${refill:-held}:"
  run "plain, no flood" plain none
  run "plain, silent flood" plain silent
  run "plain, stalled bodies" plain body
  run "TLS, no flood" tls none
  run "TLS, silent flood" tls silent
  run "TLS, stalled handshakes" tls handshake
  run "TLS, 1,500 threads, silent" tls silent limited
  run "TLS, 1,500 threads, handshakes" tls handshake limited
done
