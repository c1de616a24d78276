#!/usr/bin/env bash
# HTTPS figures of the release agent with webui_tls on, in a private network namespace (the agent
# then also listens on port 80, which must not touch the host): /health requests per second with
# keep-alive (wrk, 32 connections) next to a bare Beast-over-OpenSSL server with the same
# certificate and bytes; new TLS connections per second (32 clients, no resumption) next to
# `openssl s_server`; rates are medians of three alternating rounds. Then resident memory per idle
# TLS connection. Usage: bench/agent_tls.sh [seconds per round]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-10}"
if [ "${KELTO_BENCH_IN_NS:-}" != 1 ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target kelto-agent bare_beast_server tls_clients >/dev/null
  exec env KELTO_BENCH_IN_NS=1 unshare -rn "$0" "$@"
fi
ip link set lo up
agent="$root/build/bench/agent/app/kelto-agent"
bare="$root/build/bench/bench/bare_beast_server"
clients="$root/build/bench/bench/tls_clients"
idle_conns=500

data="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$data"; }
trap cleanup EXIT

port=18443
echo '{"webui_tls": true}' >"$data/config.json"
KELTO_DATA_DIR="$data" "$agent" --standalone --port "$port" 2>"$data/agent.log" &
apid=$!
pids+=("$apid")
until curl -skf -o /dev/null "https://127.0.0.1:$port/health"; do sleep 0.01; done
curl -sk "https://127.0.0.1:$port/health" >"$data/body"
cert="$data/tls/cert.pem"
key="$data/tls/key.pem"

bport=18444
"$bare" "$bport" "$data/body" application/json "$cert" "$key" >/dev/null &
pids+=("$!")
until curl -skf -o /dev/null "https://127.0.0.1:$bport/health"; do sleep 0.01; done

# Agent and baseline alternate over three rounds and the medians count, so a burst of load from
# elsewhere on the machine tilts neither side.
wrk_rps() { wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
a=() b=()
for _ in 1 2 3; do
  a+=("$(wrk_rps "https://127.0.0.1:$port/health")")
  b+=("$(wrk_rps "https://127.0.0.1:$bport/health")")
done
agent_rps=$(median3 "${a[@]}")
bare_rps=$(median3 "${b[@]}")

sleep 1
rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status")
coproc IDLE { "$clients" idle 127.0.0.1 "$port" "$idle_conns"; }
read -r ready <&"${IDLE[0]}"
sleep 1
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status")
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true

sport=18445
openssl s_server -quiet -www -accept "$sport" -cert "$cert" -key "$key" </dev/null >/dev/null 2>&1 &
pids+=("$!")
until curl -skf -o /dev/null "https://127.0.0.1:$sport/"; do sleep 0.01; done
a=() b=()
for _ in 1 2 3; do
  a+=("$("$clients" handshakes 127.0.0.1 "$port" 32 "$secs" | cut -d' ' -f1)")
  b+=("$("$clients" handshakes 127.0.0.1 "$sport" 32 "$secs" | cut -d' ' -f1)")
done
agent_hs=$(median3 "${a[@]}")
s_hs=$(median3 "${b[@]}")

echo "HTTPS /health req/s (agent):        ${agent_rps}"
echo "HTTPS /health req/s (bare Beast):   ${bare_rps}"
awk -v a="$agent_rps" -v b="$bare_rps" 'BEGIN { printf "agent / bare:                       %.2f\n", a / b }'
echo "new TLS connections/s (agent):      ${agent_hs}"
echo "new TLS connections/s (s_server):   ${s_hs}"
awk -v a="$agent_hs" -v b="$s_hs" 'BEGIN { printf "agent / s_server:                   %.2f\n", a / b }'
awk -v a="$rss_after" -v b="$rss_before" -v n="$idle_conns" \
  'BEGIN { printf "resident memory per idle TLS conn:  %.1f kB (%d connections, %+d kB)\n", (a - b) / n, n, a - b }'
