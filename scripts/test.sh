#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite: the C++ tests (ctest) and
# the browser and client tests (node, against the real program).
source "$(dirname "$0")/lib.sh"
build=$(bash "$ROOT/scripts/setup.sh" | tail -n1)

# Short libFuzzer runs of the parsers and decoders (clang build of its own).
say "Fuzz smoke runs"
bash "$ROOT/scripts/fuzz-smoke.sh" || die "fuzz smoke runs failed: see the target's report above"

say "C++ tests"
# Tests set their own thread counts; keep ggml's OpenMP from busy-waiting.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
ctest --test-dir "$build" --output-on-failure -j "$(( JOBS > 1 ? JOBS / 2 : 1 ))" --timeout 900

if [ -d "$ROOT/tests/browser" ] && ls "$ROOT"/tests/browser/*.test.mjs >/dev/null 2>&1; then
  say "Browser and client tests"
  ZARU_BUILD_DIR="$build" node --test --test-concurrency=1 "$ROOT"/tests/browser/*.test.mjs
fi
