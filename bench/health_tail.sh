#!/usr/bin/env bash
# The release agent's start and idle figures and its /health tail next to a bare Boost.Beast
# server on the same cores: exec to the first 200 of /health on an empty data folder, idle resident memory (and what of it is file-backed), then /health p50, p99
# and max with wrk at 32 and 256 keep-alive connections, agent and bare server alternating.
# Usage: bench/health_tail.sh [seconds per wrk round] [rounds] [server cores, e.g. 0-3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-5}"
rounds="${2:-3}"
cores="${3:-0-3}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent bare_beast_server >/dev/null
agent="$root/build/bench/agent/app/kelto-agent"
bare="$root/build/bench/bench/bare_beast_server"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# health_ok PORT: one GET /health from the shell itself; a curl per try added its own start (tens
# of milliseconds on a loaded machine) to the start figure.
health_ok() {
  local reply
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r reply <&3 || true
  exec 3<&-
  [[ "$reply" == *" 200 "* ]]
}

# start_agent DIR PORT: starts the agent on an empty folder (its pid in apid); exec to the
# first 200 in ms goes to DIR.ms.
start_agent() {
  local dir="$1" port="$2" t0
  mkdir -p "$dir"
  t0=$(date +%s%N)
  KELTO_DATA_DIR="$dir" taskset -c "$cores" "$agent" --standalone --port "$port" 2>"$dir.log" &
  apid=$!
  pids+=("$apid")
  until health_ok "$port"; do sleep 0.0005; done
  echo $(( ($(date +%s%N) - t0) / 1000000 )) >"$dir.ms"
}

echo "== start on an empty folder (5 starts)"
for i in 1 2 3 4 5; do
  port="$(free_port)"
  start_agent "$scratch/start-$i" "$port"
  ms=$(cat "$scratch/start-$i.ms")
  sleep 1
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status")
  file=$(awk '/RssFile/ {print $2}' "/proc/$apid/status")
  anon=$(awk '/RssAnon/ {print $2}' "/proc/$apid/status")
  echo "start $i: first /health ${ms} ms, idle RSS ${rss} kB (file ${file} kB, anon ${anon} kB)"
  kill "$apid"
  wait "$apid" 2>/dev/null || true
done
port="$(free_port)"
start_agent "$scratch/serve" "$port"
agent_pid=$apid
bport="$(free_port)"
taskset -c "$cores" "$bare" "$bport" >/dev/null &
pids+=("$!")
until curl -sf -o /dev/null "http://127.0.0.1:$bport/health"; do sleep 0.01; done

# The client on the cores the servers do not use, when there are any.
client_cores="$(python3 -c "
import os, sys
spec = sys.argv[1]; used = set()
for part in spec.split(','):
    a, _, b = part.partition('-'); used.update(range(int(a), int(b or a) + 1))
rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in used]
print(','.join(map(str, rest or sorted(os.sched_getaffinity(0)))))" "$cores")"

# wrk_tail URL CONNS: "p50 p99 max" in ms.
wrk_tail() {
  taskset -c "$client_cores" wrk -t4 -c"$2" -d"${secs}s" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v * 0.001; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
    $1 == "Latency" && $2 != "Distribution" { mx = ms($4) }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.2f %.2f %.2f\n", p50, p99, mx }'
}

echo "== /health, ms: p50 p99 max (wrk -t4, ${secs}s rounds, servers on cores $cores, wrk on $client_cores)"
for r in $(seq 1 "$rounds"); do
  for c in 32 256; do
    echo "round $r, $c connections: agent $(wrk_tail "http://127.0.0.1:$port/health" "$c") | bare $(wrk_tail "http://127.0.0.1:$bport/health" "$c")"
  done
done
echo "agent threads after the rounds: $(ls "/proc/$agent_pid/task" | wc -l)"
