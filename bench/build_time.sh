#!/usr/bin/env bash
# Times .ci/run in two clean clones of this checkout's HEAD, one after the other, pinned to two
# cores: the first with an empty ccache (cold), the second in another folder with the cache the
# first filled (warm). Prints both times, the second run's ccache hit rate, the ten slowest
# translation units of the cold build and compile seconds per thousand lines of our code.
# Usage: bench/build_time.sh [cores]   (default "0,1"; everything it makes is under one temp folder)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-0,1}"
work="$(mktemp -d /tmp/kelto-build-time.XXXXXX)"
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"
# The shared/ folder sits beside the checkout; the clones need it beside them too.
if [ -d "$src/../shared" ]; then ln -s "$(cd "$src/../shared" && pwd)" "$work/shared"; fi

run_clone() {
  local name="$1"
  git clone -q "$src" "$work/$name"
  ccache -z >/dev/null
  local start end
  start=$(date +%s.%N)
  (cd "$work/$name" && taskset -c "$cores" env CI=true bash .ci/run >"$work/$name.log" 2>&1)
  end=$(date +%s.%N)
  echo "$name: .ci/run $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s on cores $cores"
  ccache -s 2>/dev/null | grep -Ei 'hits|misses|uncacheable' | sed "s/^/  $name ccache: /"
}

run_clone cold
run_clone warm

log="$work/cold/build/debug-asan/.ninja_log"
echo "ten slowest translation units (cold, seconds):"
awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%.1f %s\n", ($2 - $1) / 1000, $4 }' "$log" | sort -rn | head -10 | sed 's/^/  /'
compile_s=$(awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { s += ($2 - $1) } END { printf "%.0f", s / 1000 }' "$log")
kloc=$(cd "$work/cold" && find agent tests bench -name '*.cpp' -o -name '*.hpp' | xargs cat | wc -l | awk '{ printf "%.1f", $1 / 1000 }')
echo "compile seconds (sum over translation units, cold): $compile_s for $kloc thousand lines: $(awk -v s="$compile_s" -v k="$kloc" 'BEGIN { printf "%.1f", s / k }') s per thousand lines"
echo "logs and clones: $work (remove it when done)"
