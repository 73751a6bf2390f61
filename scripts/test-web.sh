#!/usr/bin/env bash
# Tests of the web client: the page's pure functions under Node's test runner, then
# browser tests that run the built program (quorvexai serve and the fake services of
# tests/support) in headless Chromium. Needs a build in build/ (or $BUILD_DIR) with
# the targets quorvexai and fake_service, and the packages of install-deps.sh.
#   scripts/test-web.sh            both
#   scripts/test-web.sh --node     the Node tests only (no build, no browser)
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

node --test src/web/test/*.test.js
[ "${1:-}" = "--node" ] && exit 0

for target in quorvexai fake_service; do
  if [ ! -x "$BUILD_DIR/$target" ]; then
    echo "test-web.sh: $BUILD_DIR/$target is missing; build it first" >&2
    exit 1
  fi
done
# Browser profiles and the servers' homes live in one folder of this run, which
# goes away afterwards even when a run was killed halfway.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/web-tests.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
export TMPDIR=$run_dir WEB_TEST_TMP=$run_dir
node --test --test-concurrency=2 src/web/test/browser/*.test.js
