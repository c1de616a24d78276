#!/usr/bin/env bash
# /health latency of the release agent under floods of 4,200 connections (its cap is 4,096), in a
# private network namespace (with TLS the agent also listens on port 80): silent connections and
# stalled request bodies over plain HTTP, the bodies also as POST /chat without and with the
# manager token (the route then reads its body); silent connections and stalled TLS handshakes with
# webui_tls on, probed over TLS and plain HTTP on the same port in turn; the same two with TLS on
# while the agent runs as a user of its own under a limit of 1,500 threads (root is not held to
# one). The bare Beast server (a thread per connection, no cap, no time-outs) takes the same
# floods as the reference. The flood client asks for /health on a new connection every 50 ms; a
# second round reopens every connection the server closes.
# Usage: bench/connection_flood.sh [seconds] [text]: only the rounds whose label holds the text
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-15}"
only="${2:-}"
if [ "${KELTO_BENCH_IN_NS:-}" != 1 ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target kelto-agent connection_flood bare_beast_server >/dev/null
  exec env KELTO_BENCH_IN_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
agent="$root/build/bench/agent/app/kelto-agent"
flood="$root/build/bench/bench/connection_flood"
bare="$root/build/bench/bench/bare_beast_server"
conns=4200
threads=1500
uid=$((60000 + $$ % 5000))
token=flood-manager-token

data=""
apid=""
bpid=""
pair="$(mktemp -d)"
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$bpid" ] && kill "$bpid" 2>/dev/null || true
  [ -n "$data" ] && rm -rf "$data"
  rm -rf "$pair"
  return 0
}
trap cleanup EXIT
# The bare server's certificate: a P-256 key, as the agent's self-signed one.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -days 2 \
  -keyout "$pair/key.pem" -out "$pair/cert.pem" 2>/dev/null
echo '{"ok":true}' >"$pair/body"

# start_agent tls|plain [limited|token]
start_agent() {
  data="$(mktemp -d)"
  local scheme=http
  if [ "$1" = tls ]; then echo '{"webui_tls": true}' >"$data/config.json"; scheme=https; fi
  if [ "${2:-}" = token ]; then echo "{\"manager_token\": \"$token\"}" >"$data/config.json"; fi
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

# flood_line label port tls|bare-tls|plain kind pid [token]: the flood client's line; TLS rounds
# of the agent probe both sides
flood_line() {
  local probes=""
  [ "$3" = tls ] && probes="tls both"
  [ "$3" = bare-tls ] && probes=tls
  local n=$conns
  [ "$4" = none ] && n=0
  local kind=$4
  [ "$kind" = none ] && kind=silent
  local auth=()
  [ "${6:-}" = token ] && auth=("token=$token")
  printf '%-34s %s' "$1" "$("$flood" 127.0.0.1 "$2" "$kind" "$n" "$secs" $probes $refill "pid=$5" "${auth[@]}")"
}

# alive pid label: whether it outlived the flood
alive() {
  if kill -0 "$1" 2>/dev/null; then printf '; %s alive\n' "$2"; else printf '; %s ended\n' "$2"; fi
}

# selected label: whether the round is to run
selected() { [ -z "$only" ] || [[ "$1" == *"$only"* ]]; }

# run label tls|plain kind [limited|token]; $refill is "refill" in the second round
run() {
  selected "$1" || return 0
  start_agent "$2" "${4:-}"
  flood_line "$1" 18680 "$2" "$3" "$apid" "${4:-}"
  if kill -0 "$apid" 2>/dev/null; then
    printf '; agent alive\n'
  else
    printf '; agent ended: %s\n' "$(tail -1 "$data/agent.log")"
  fi
  stop_agent
}

# run_bare label tls|plain kind
run_bare() {
  selected "$1" || return 0
  local args=(18681) scheme=http
  if [ "$2" = tls ]; then args+=("$pair/body" application/json "$pair/cert.pem" "$pair/key.pem"); scheme=https; fi
  (ulimit -n "$(ulimit -Hn)"; exec "$bare" "${args[@]}" >/dev/null 2>&1) &
  bpid=$!
  until curl -skf -o /dev/null "$scheme://127.0.0.1:18681/"; do sleep 0.05; done
  flood_line "$1" 18681 "$([ "$2" = tls ] && echo bare-tls || echo plain)" "$3" "$bpid"
  alive "$bpid" "bare server"
  kill "$bpid" 2>/dev/null || true
  wait "$bpid" 2>/dev/null || true
  bpid=""
}

for refill in "" refill; do
  echo "flood ${refill:-held}:"
  run "plain, no flood" plain none
  run "plain, silent flood" plain silent
  run "plain, stalled bodies" plain body
  run "plain, stalled chat bodies" plain chat
  run "plain, stalled chat bodies, token" plain chat token
  run "TLS, no flood" tls none
  run "TLS, silent flood" tls silent
  run "TLS, stalled handshakes" tls handshake
  run "TLS, 1,500 threads, silent" tls silent limited
  run "TLS, 1,500 threads, handshakes" tls handshake limited
  run_bare "bare, plain, no flood" plain none
  run_bare "bare, plain, silent flood" plain silent
  run_bare "bare, plain, stalled bodies" plain body
  run_bare "bare, TLS, no flood" tls none
  run_bare "bare, TLS, silent flood" tls silent
  run_bare "bare, TLS, stalled handshakes" tls handshake
done
