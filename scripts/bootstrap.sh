#!/usr/bin/env bash
# Installs every Debian 12 package the build, the run and the tests use. Idempotent: when all
# packages are present it only checks and returns. Chromium is the browser the agent drives; its
# headless shell runs the web page tests.
# clang 16 with libFuzzer and its sanitizer runtimes builds the fuzz preset (scripts/fuzz.sh),
# whose reports llvm-16's symbolizer turns into file:line.
# GTK 4 and WebKitGTK build the desktop app; Xvfb, D-Bus, xdotool, xprop and ImageMagick run and
# look at it in its GUI tests. xclip under Xvfb is the terminal UI's real clipboard program in its tests.
# zsh and tcsh are the login shells whose start-up files the desktop app's terminal command edits.
# espeak-ng and sox (with its MP3 format) make the real speech the speech-service fake answers with.
# The PostgreSQL server is there for its binaries only: tests run throwaway clusters of their own
# and never use the packaged cluster or service.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache mold lld
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql-15 postgresql-client-15 libstb-dev libutf8proc-dev libfribidi-dev libgumbo-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libqrencode-dev zbar-tools
  libcctz-dev tzdata libsodium-dev libnghttp2-dev
  libtomlplusplus-dev libarchive-dev libarchive-tools unzip zip zlib1g-dev age
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm-16
  ca-certificates curl util-linux procps mawk iproute2 openssh-client openssl wrk python3 python3-yaml oathtool tmux
  golang-go
  nats-server
  bubblewrap
  chromium chromium-headless-shell
  libgtk-4-dev libwebkitgtk-6.0-dev libsoup-3.0-dev
  xvfb xauth dbus-daemon xdotool x11-utils imagemagick xclip zsh tcsh
  espeak-ng sox libsox-fmt-mp3
)
# The web UI's browser libraries and the tests' real peers (the coding CLIs, the MCP SDK, PGlite,
# playwright) come from the npm registry over HTTPS, hence ca-certificates. A Node that is already
# installed (often newer than Debian's, from another source) is kept: Debian's npm would pull
# Debian's nodejs over it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# One query for all of them: the run and test commands pass through here every time.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for p in "${packages[@]}"; do
  if [[ $'\n'"$installed"$'\n' != *$'\n'"$p install ok installed"$'\n'* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
