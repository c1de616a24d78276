#!/usr/bin/env bash
# Update and restart figures of the release agent: POST /update of the agent's own program from
# a loopback release server (download, signature, digest, ELF check and swap) beside
# `curl -o` plus `sha256sum` of the same file; then a re-exec restart to the first 200 of /health
# beside a cold start of the same program. Usage: bench/binary_update.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-5}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent >/dev/null
built="$root/build/bench/agent/app/kelto-agent"

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# A throw-away signing key and the signed statement of the program.
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
pub="$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64)"
mkdir -p "$work/www" "$work/bin"
cp "$built" "$work/www/bin"
case "$(uname -m)" in aarch64) plat=linux/arm64 ;; *) plat=linux/amd64 ;; esac
statement="kelto-update-v1 sha256=$(sha256sum "$work/www/bin" | cut -d' ' -f1) size=$(stat -c %s "$work/www/bin") platform=$plat version=bench"
printf '%s' "$statement" >"$work/statement"
sig="$(openssl pkeyutl -sign -rawin -inkey "$work/key.pem" -in "$work/statement" | base64 -w0)"
printf '%s\n%s\n' "$statement" "$sig" >"$work/www/bin.sig"
rport="$(free_port)"
python3 -m http.server "$rport" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
pids+=("$!")
until curl -sf -o /dev/null "http://127.0.0.1:$rport/bin.sig"; do sleep 0.01; done

cp "$built" "$work/bin/kelto-agent"
printf '{"manager_token":"T","update_base":"http://127.0.0.1:%s"}\n' "$rport" >"$work/config.json"
port="$(free_port)"
start=$(date +%s%N)
KELTO_DATA_DIR="$work" KELTO_UPDATE_PUBLIC_KEY="$pub" "$work/bin/kelto-agent" --standalone --port "$port" 2>"$work/agent.log" &
apid=$!
pids+=("$apid")
until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.001; done
echo "cold start to /health: $(ms_since "$start") ms"

for _ in $(seq "$runs"); do
  t=$(date +%s%N)
  curl -s -o "$work/plain" "http://127.0.0.1:$rport/bin" && sha256sum "$work/plain" >/dev/null
  echo "curl -o + sha256sum: $(ms_since "$t") ms"
  t=$(date +%s%N)
  curl -sf -H 'Authorization: Bearer T' -d "{\"url\":\"http://127.0.0.1:$rport/bin\"}" "http://127.0.0.1:$port/update" >/dev/null
  echo "POST /update (with its trial run): $(ms_since "$t") ms"
  # The restart follows the update after a second; time it from the re-exec line to /health.
  until grep -q "re-exec" "$work/agent.log"; do sleep 0.001; done
  t=$(date +%s%N)
  sleep 0.05
  until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.001; done
  echo "re-exec to /health: $(( $(ms_since "$t") + 50 )) ms"
  : >"$work/agent.log"
done
