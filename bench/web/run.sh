#!/usr/bin/env bash
# Web page figures with the release agent in headless Chromium: page weight, first paint and
# streaming, settings and composer, sidebar and queue panel.
# Usage: bench/web/run.sh [page_weight|first_paint|streaming|settings_composer|sidebar_queue|mobile_projects|mailboxes|message_search] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target kelto-agent fake_llm >/dev/null
[ -d tests/web/node_modules/playwright-core ] ||
  (cd tests/web && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
for b in ${1:-page_weight first_paint streaming settings_composer sidebar_queue mobile_projects}; do
  echo "== $b"
  node "bench/web/$b.mjs" ${2:+"$2"}
done
