#!/usr/bin/env bash
# The SQL statements of a plain /chat turn against the instant model: the release agent with
# bench/sqlite_step_count.c preloaded through turn_path_bench's cpu mode (40 turns, then 10 s of
# turns), each statement's executions and CPU per turn, most executed first.
# Usage: bench/turn_statements.sh [CORES [BINARY]] (default 12,13 and the bench build's agent)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cores="${1:-12,13}"
binary="${2:-$root/build/bench/agent/app/kelto-agent}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent turn_path_bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/count.so" bench/sqlite_step_count.c -ldl -lpthread
cat >"$work/agent.sh" <<SH
#!/bin/sh
LD_PRELOAD="$work/count.so" SQLITE_STEP_COUNT_OUT="$work/counts.txt" exec "$binary" "\$@"
SH
chmod +x "$work/agent.sh"
line="$(build/bench/bench/turn_path_bench "$work" cpu "$cores" "$work/agent.sh" | tail -1)"
echo "$line"
turns=$(( 40 + $(echo "$line" | awk '{print $1}') ))
# The counts were last written at a multiple of 2,000 executions, a few turns before the end.
# Each row: executions a turn, then the microseconds of CPU a turn inside them (the calling
# thread's, user and system). A statement written over several lines counts on its first line;
# the lines after it (one may start with "inflight", which awk reads as a number) and statements
# without text are skipped.
awk -F'\t' -v t="$turns" 'NR == 1 { n = $1; next } !/^[0-9]+\t[0-9.]+\t./ { next }
  { us += $2; printf "%6.2f %7.1f  %s\n", $1 / t, $2 / t, substr($0, length($1) + length($2) + 3, 140) }
  END { printf "%6.2f %7.1f  statements and their CPU (us) per turn in all (%d turns)\n", n / t, us / t, t }' \
  "$work/counts.txt" | sort -rn
