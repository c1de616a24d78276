#!/usr/bin/env bash
# Builds the desktop app (release preset) and starts it: a window per agent of
# $XDG_CONFIG_HOME/KeltoMac/defaults.json, showing its web page. Extra arguments go to keltomac.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"${KELTO_BUILD_JOBS:-3}" --target keltomac keltomac-dev
exec build/release/desktop/KeltoMac.app/keltomac "$@"
