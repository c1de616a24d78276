#!/usr/bin/env bash
# Writes cmake/start_order.txt: the executable's functions that a start runs (to the first 200 of
# /health and one idle second, standalone on an existing data folder), in the order of their first
# call. The release link places them together, so a start faults in a few dozen text pages
# instead of spreading over the whole text. Run it again after larger changes to the start path;
# names no longer there are skipped by the linker, new ones only end up elsewhere.
# Needs valgrind. Usage: scripts/start_order.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target kelto-agent >/dev/null
agent="$(cat build/release/kelto-agent.path)"

scratch="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
health_ok() {
  local reply
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r reply <&3 || true
  exec 3<&-
  [[ "$reply" == *" 200 "* ]]
}
# start_once CMD...: runs the agent until its first 200 and one second more, then stops it.
start_once() {
  KELTO_DATA_DIR="$scratch/data" "$@" --standalone --port "$port" >"$scratch/log" 2>&1 &
  pid=$!
  local deadline=$((SECONDS + 120))
  until health_ok; do
    if ((SECONDS > deadline)) || ! kill -0 "$pid" 2>/dev/null; then
      cat "$scratch/log" >&2
      exit 1
    fi
    sleep 0.1
  done
  sleep 1
  kill "$pid"
  wait "$pid" || true
  pid=""
}

mkdir "$scratch/data"
start_once "$agent"  # the data folder now exists, as at every later start
start_once valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$scratch/calls" "$agent"
# Each function's first "fn=" line of the agent's own object, in order; unnamed ones dropped.
awk -v ob="ob=$(readlink -f "$agent")" '
  /^ob=/ { own = ($0 == ob) }
  /^fn=/ && own { name = substr($0, 4); sub(/^\([0-9]+\) /, "", name); if (name !~ /^0x/ && !seen[name]++) print name }
' "$scratch/calls" >cmake/start_order.txt
echo "cmake/start_order.txt: $(wc -l <cmake/start_order.txt) functions"
