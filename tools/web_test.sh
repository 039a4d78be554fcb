#!/usr/bin/env bash
# ./test web: builds the page (web preset) and the native helpers of its test (the simulated
# device on standard input and output, the flash check; default preset), then runs
# tests/web/web_test.mjs in headless Chromium. Everything it writes stays under build/web/.
#   tools/web_test.sh --bench   times an update with ?simulate=scale=1 in the page instead
set -u
source "$(dirname "$0")/common.sh"
r9_web_tools
r9_web_node_modules
r9_build web
cd "$R9_ROOT" || exit 2
cmake --preset default -G Ninja >/dev/null || { echo "configure (default) failed" >&2; exit 1; }
cmake --build --preset default -j "$(nproc)" --target r9-sim-stdio r9-flash-check ||
  { echo "build (default: r9-sim-stdio, r9-flash-check) failed" >&2; exit 1; }
exec node "$R9_ROOT/tests/web/web_test.mjs" --site "$R9_ROOT/build/web/site" \
  --sim "$R9_ROOT/build/default/tests/web/r9-sim-stdio" --flash-check "$R9_ROOT/build/default/sim/r9-flash-check" \
  --modules "$R9_ROOT/build/web/node" --out "$R9_ROOT/build/web/test" "$@"
