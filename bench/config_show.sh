#!/usr/bin/env bash
# Wall time of `kelto-agent config show` next to `kelto-agent version`, both run N times in turn on
# the same data folder (a config.json with keys to mask); medians. Usage: bench/config_show.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-200}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent >/dev/null
agent="$root/build/bench/agent/app/kelto-agent"

data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
cat >"$data/config.json" <<'JSON'
{"standalone": true, "anthropic_key": "sk-ant-aaaaaaaaaaaaaaaaaaaaaaaa", "telegram_token": "123456:ABCDE",
 "webui_enabled": true, "webui_user": "admin", "webui_password": "Passw0rd-Passw0rd"}
JSON

# Milliseconds of one run of the command, to three decimals.
one() {
  local t0 t1
  t0=$(date +%s%N)
  KELTO_DATA_DIR="$data" HOME="$data" "$agent" "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo "scale=3; ($t1 - $t0) / 1000000" | bc
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

show=() version=()
for ((i = 0; i < runs; i++)); do
  version+=("$(one version)")
  show+=("$(one config show)")
done
v=$(printf '%s\n' "${version[@]}" | median)
s=$(printf '%s\n' "${show[@]}" | median)
echo "runs: $runs"
echo "kelto-agent version:     $v ms (median)"
echo "kelto-agent config show: $s ms (median)"
echo "difference:              $(echo "$s - $v" | bc) ms"
