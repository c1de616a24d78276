#!/usr/bin/env bash
# Times the real-CLI install step (tests/scripts/install_real_cli.py) on a cold npm cache (a new,
# empty cache and install folder) and on a warm one (the cache kept, the installed packages
# removed), then the real-CLI tests themselves through ctest. Works in a scratch folder of its
# own; the build folder's install is left as it is.
#   bench/real_cli_install.sh [build folder, default build/debug-asan]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/debug-asan}" && pwd)"
scratch="$(mktemp -d "$build/real-cli-bench.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

install() {
  local start=$EPOCHREALTIME
  CI=true python3 "$root/tests/scripts/install_real_cli.py" "$root/tests/cli" "$scratch/real-cli" "$scratch/npm-cache" >/dev/null
  since "$start"
}

cold=$(install)
rm -rf -- "$scratch/real-cli/node_modules"
warm=$(install)
echo "install, cold npm cache: ${cold} s"
echo "install, warm npm cache: ${warm} s"
echo "npm cache: $(du -sh "$scratch/npm-cache" | cut -f1), installed: $(du -sh "$scratch/real-cli" | cut -f1)"

# The tests, on the build folder's own install (ctest sets it up first when needed).
start=$EPOCHREALTIME
ctest --test-dir "$build" -L real_cli -j 1 | grep -E "Test +#|tests passed" || true
echo "real-CLI stage through ctest, one at a time: $(since "$start") s"
