#!/usr/bin/env bash
# Web UI figures of the release agent: /ui/ and /ui/app.js?v=x requests per second (wrk, 32
# connections) next to the bare Boost.Beast server answering the same bytes, the /health p99
# idle and while 64 wrong sign-ins wait at once, and idle resident memory with the web UI on.
# Usage: bench/webui.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
secs="${1:-10}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent bare_beast_server >/dev/null
agent="$root/build/bench/agent/app/kelto-agent"
bare="$root/build/bench/bench/bare_beast_server"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

data="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$data"; }
trap cleanup EXIT

cat >"$data/config.json" <<'JSON'
{"webui_enabled":true,"webui_user":"u","webui_password":"pw-bench-1"}
JSON
port="$(free_port)"
KELTO_DATA_DIR="$data" "$agent" --standalone --port "$port" 2>"$data/agent.log" &
apid=$!
pids+=("$apid")
for _ in $(seq 3000); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break; kill -0 "$apid" 2>/dev/null || { cat "$data/agent.log"; exit 1; }; sleep 0.01; done
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status")

wrk_rps() { wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk_p99() { wrk -t2 -c32 -d"${secs}s" --latency "$1" | awk '$1 == "99%" {print $2}'; }

compare() { # path, file name, content type
  curl -sf -o "$data/$2" "http://127.0.0.1:$port$1"
  local bport
  bport="$(free_port)"
  "$bare" "$bport" "$data/$2" "$3" >/dev/null &
  pids+=("$!")
  until curl -sf -o /dev/null "http://127.0.0.1:$bport/"; do sleep 0.01; done
  local a b
  a=$(wrk_rps "http://127.0.0.1:$port$1")
  b=$(wrk_rps "http://127.0.0.1:$bport$1")
  awk -v p="$1" -v a="$a" -v b="$b" 'BEGIN { printf "%-16s agent %9.0f req/s, bare %9.0f req/s, bare / agent %.2f\n", p, a, b, b / a }'
}
compare "/ui/" shell.html "text/html; charset=utf-8"
compare "/ui/app.js?v=x" app.js "text/javascript; charset=utf-8"

idle_p99=$(wrk_p99 "http://127.0.0.1:$port/health")
# 64 wrong sign-ins at a time, each from its own loopback address (so the limiter judges every
# one and each waits its 600 ms), five rounds during the measurement.
python3 - "$port" <<'PY' &
import http.client, sys, threading
port = int(sys.argv[1])
def sign_in(n):
    for _ in range(5):
        c = http.client.HTTPConnection("127.0.0.1", port, source_address=(f"127.0.0.{n}", 0))
        c.request("POST", "/ui/api/login", body='{"user":"u","password":"wrong"}',
                  headers={"Content-Type": "application/json"})
        c.getresponse().read()
        c.close()
threads = [threading.Thread(target=sign_in, args=(n,)) for n in range(2, 66)]
for t in threads: t.start()
for t in threads: t.join()
PY
load=$!
pids+=("$load")
busy_p99=$(wrk_p99 "http://127.0.0.1:$port/health")
wait "$load" 2>/dev/null || true

echo "/health p99 idle:               ${idle_p99}"
echo "/health p99, 64 wrong sign-ins: ${busy_p99}"
echo "idle resident memory, web UI:   $((rss_kb / 1024)) MB (${rss_kb} kB)"
