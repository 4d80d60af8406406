#!/usr/bin/env bash
# Runs the page tests: run.sh PAGE_SERVER OUTPUT_DIR OTHER_RELAY_SERVER RELAY.
# Installs the pinned npm packages first when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
fi
server="$(realpath "$1")"
mkdir -p "$2"
out="$(realpath "$2")"
cd "$here"
export MORVEK_PAGE_SERVER_OTHER_RELAY="$(realpath "$3")"
export MORVEK_PAGE_RELAY="$(realpath "$4")"
MORVEK_PAGE_SERVER="$server" MORVEK_TEST_OUTPUT="$out" exec node --test --test-concurrency=1 page.test.mjs
