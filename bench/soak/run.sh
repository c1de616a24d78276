#!/usr/bin/env bash
# The long runs of the release agent (bench preset) against the fake model: the 10,000-turn soak,
# paced streams under load, slow followers, 20 kills (or SIGTERM stops) and a lost PostgreSQL
# server, readers dropping mid-stream and conversations deleted mid-turn. Each prints its figures with the load average; docs/performance.md keeps them.
# Usage: bench/soak/run.sh soak|load|slow|crash|crash-term|pg-outage|chaos [driver options]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mode="${1:-}"
shift || true
case "$mode" in
  soak) args=(soak --turns 10000 --warmup 40 --sample-every 500 --after-removal 95 --wal-bound-kb 65536
              --csv "$root/docs/soak-table.csv") ;;
  load) args=(load --streams 100 --followers 1000 --paced 200 --chunk-ms 50 --wrk-seconds 8) ;;
  slow) args=(slow --streams 10 --followers 100 --paced 600 --slow-seconds 30) ;;
  crash) args=(crash --turns 2000 --kills 20 --signal KILL) ;;
  crash-term) args=(crash --turns 2000 --kills 20 --signal TERM) ;;
  pg-outage) args=(pg-outage --turns 500 --down 10) ;;
  chaos) args=(chaos --rounds 200 --paced 100) ;;
  *) echo "usage: $0 soak|load|slow|crash|crash-term|pg-outage|chaos [driver options]" >&2; exit 2 ;;
esac
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j3 --target kelto-agent fake_llm >/dev/null
exec python3 "$root/bench/soak/soak.py" "${args[@]}" --agent "$root/build/bench/agent/app/kelto-agent" \
  --fake "$root/build/bench/tests/fake_llm" "$@"
