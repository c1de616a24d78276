#!/usr/bin/env bash
# Builds the release binary and starts the agent in standalone mode (SQLite) with its data in
# DATA_DIR (default: data/ beside the checkout). Extra arguments go to the agent (--port N).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
data="${DATA_DIR:-$root/data}"
mkdir -p "$data"
data="$(cd "$data" && pwd)"
port=18669
prev=""
for a in "$@"; do
  if [ "$prev" = "--port" ]; then port="$a"; fi
  prev="$a"
done
echo "kelto-agent: data in $data, listening on http://127.0.0.1:${KELTO_PORT:-$port}/ (GET /health)" >&2
cd "$data"
exec env KELTO_DATA_DIR="$data" "$root/build/release/agent/kelto-agent" --standalone "$@"
