#!/bin/bash
# The fake web UI's installer: insists on the agent's arguments and environment, then starts it.
set -eu
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-systemd" ] || { echo "install.sh: expected --no-systemd" >&2; exit 5; }
[ "${HERMES_WEBUI_HOST:-}" = 127.0.0.1 ] || { echo "install.sh: HERMES_WEBUI_HOST unset" >&2; exit 6; }
echo "installing the web UI for port $HERMES_WEBUI_PORT"
printf 'a warning\r\n' >&2
./ctl.sh start
