#!/bin/bash
# Our stand-in for the Hermes installer: lays the fake Hermes of tests/fakes/hermes
# ($FAKE_HERMES_SRC) into $HOME/.hermes, with venv/bin/python3 linking to Debian's python3.
set -euo pipefail
[ "${HERMES_INSTALL_NONINTERACTIVE:-}" = 1 ] || { echo "install.sh: not run non-interactively" >&2; exit 4; }
: "${FAKE_HERMES_SRC:?FAKE_HERMES_SRC must name tests/fakes/hermes}"
echo "ran" >> "$HOME/installer-ran"
bin="$HOME/.hermes/hermes-agent/venv/bin"
mkdir -p "$bin"
py=/usr/bin/python3  # Debian's, which has python3-yaml
[ -x "$py" ] || py="$(command -v python3)"
ln -sfn "$py" "$bin/python3"
{ echo "#!$bin/python3"; tail -n +2 "$FAKE_HERMES_SRC/hermes"; } > "$bin/hermes.new"
chmod 755 "$bin/hermes.new"
mv -f "$bin/hermes.new" "$bin/hermes"
echo "install.sh: installed the fake Hermes at $bin/hermes"
