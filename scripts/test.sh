#!/usr/bin/env bash
# Installs what is missing, builds into build/ (or $TAMBER_BUILD_DIR) and
# runs every test: the unit tests and the end-to-end tests (real server in
# a private virtual LAN; these need root). Extra arguments go to ctest, e.g. -L unit,
# -R e2e.test_startup, -j2 (default -j3). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The browser tests' driver: playwright-core as pinned in its lock file.
lock=tests/browser/package-lock.json
if [ ! -d tests/browser/node_modules/playwright-core ] || [ "$lock" -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund) ||
    echo "note: npm ci failed in tests/browser, so the browser tests are skipped" >&2
fi
build=${TAMBER_BUILD_DIR:-build}
cmake -S . -B "$build"
cmake --build "$build" -j2
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so the end-to-end tests (network namespaces) are skipped" >&2
fi
# End-to-end tests mostly wait on the network, so a few run side by side;
# a -j among the arguments overrides it.
parallel=(-j3)
for arg in "$@"; do
  case "$arg" in -j*) parallel=() ;; esac
done
ctest --test-dir "$build" --output-on-failure "${parallel[@]}" "$@"
