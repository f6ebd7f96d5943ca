#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: short fuzz runs, the C++
# tests (ctest) and the browser and client tests (node, against the real
# program). Each stage says how long it took, so a slow one shows in every log.
source "$(dirname "$0")/lib.sh"

trap 'stage ""; say "all stages took $((SECONDS / 60))m$((SECONDS % 60))s"' EXIT

# set-up and build (each says how long it took)
build=$(bash "$ROOT/scripts/setup.sh" | tail -n1)

# Short libFuzzer runs of the parsers and decoders (clang build of its own).
stage fuzz
bash "$ROOT/scripts/fuzz-smoke.sh" || die "fuzz smoke runs failed: see the target's report above"

stage ctest
# Tests set their own thread counts; keep ggml's OpenMP from busy-waiting.
# Most tests wait on a program or a socket, so two run per core's worth.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
ctest --test-dir "$build" --output-on-failure -j "$(( JOBS > 2 ? JOBS / 2 + 1 : 2 ))" --timeout 900

stage browser
if [ -d "$ROOT/tests/browser" ] && ls "$ROOT"/tests/browser/*.test.mjs >/dev/null 2>&1; then
  # Each file starts its own program; files run side by side where there are cores.
  ZARU_BUILD_DIR="$build" node --test --test-concurrency="$(( JOBS > 4 ? 4 : (JOBS > 1 ? 2 : 1) ))" \
    "$ROOT"/tests/browser/*.test.mjs
fi
