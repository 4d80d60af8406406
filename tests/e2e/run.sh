#!/usr/bin/env bash
# Runs an end-to-end script: run.sh SCRIPT MORVEK RELAY PROBE OUTPUT_DIR
# [OTHER_MORVEK] (the program built with another build-time relay).
# SCRIPT is a file of this folder: a *.test.mjs runs under node's test
# runner, anything else as a plain program (the benchmark). The page tests'
# pinned npm packages (tests/page) are installed first when missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
page="$here/../page"
if [ ! -d "$page/node_modules/playwright-core" ]; then
  (cd "$page" && npm ci --no-audit --no-fund >/dev/null)
fi
script="$1"
mkdir -p "$5"
export MORVEK_EXE="$(realpath "$2")"
export MORVEK_E2E_RELAY="$(realpath "$3")"
export MORVEK_X_PROBE="$(realpath "$4")"
export MORVEK_TEST_OUTPUT="$(realpath "$5")"
if [ -n "${6:-}" ]; then export MORVEK_OTHER_EXE="$(realpath "$6")"; fi
export MORVEK_PLAYWRIGHT="$page/node_modules/playwright-core"
cd "$here"
case "$script" in
  *.test.mjs) exec node --test --test-concurrency=1 "$script" ;;
  *) exec node "$script" ;;
esac
