#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build folder and runs each one
# briefly from the generated seeds. Longer runs:
#   FUZZ_SECONDS=600 bash scripts/fuzz-smoke.sh
# A crash leaves its input in $FUZZ_OUT/<target>-crash-* and fails the run.
source "$(dirname "$0")/lib.sh"

SECONDS_EACH=${FUZZ_SECONDS:-15}
FUZZ_BUILD=${ZARU_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
FUZZ_OUT=${FUZZ_OUT:-$FUZZ_BUILD/fuzz-runs}
TARGETS=(record_codec body multipart sniff tail base62_64 image heic pdf prompts)

command -v clang++ >/dev/null || die "fuzzing needs clang++ (clang and libclang-rt-14-dev)"
DEPS=$(bash "$ROOT/scripts/native-deps.sh" | tail -n1)

if [ ! -f "$FUZZ_BUILD/CMakeCache.txt" ]; then
  flags="-fsanitize=fuzzer-no-link -fno-sanitize-recover=all"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARU_DEPS="$DEPS" -DZARU_FUZZ=ON -DZARU_SANITIZE=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >&2
fi
say "Building the fuzz targets"
cmake --build "$FUZZ_BUILD" --target zaru_fuzz -j "$JOBS" >&2 || die "building the fuzz targets failed (clang build in $FUZZ_BUILD; see the compiler output above)"

rm -rf "$FUZZ_OUT"
mkdir -p "$FUZZ_OUT"
# x265 (HEIC seeds) keeps a few buffers until exit
ASAN_OPTIONS=detect_leaks=0 "$FUZZ_BUILD/fuzz/fuzz_seeds" "$FUZZ_OUT/corpus"

# Targets run side by side, one per core (at most four: each may use 2 GB);
# each reports when all have ended.
PARALLEL=$(( JOBS < 4 ? JOBS : 4 ))
fuzz_one() {
  local t=$1
  mkdir -p "$FUZZ_OUT/corpus/$t"
  "$FUZZ_BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=120 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$FUZZ_OUT/$t-" "$FUZZ_OUT/corpus/$t" >"$FUZZ_OUT/$t.log" 2>&1
  echo $? >"$FUZZ_OUT/$t.status"
}
say "Fuzzing ${#TARGETS[@]} targets for ${SECONDS_EACH}s each, $PARALLEL at a time"
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=()
for t in "${TARGETS[@]}"; do
  if [ "$(cat "$FUZZ_OUT/$t.status" 2>/dev/null)" != 0 ]; then
    failed+=("$t")
    printf '\033[1;31mfuzz target %s failed\033[0m; the end of its log (%s):\n' "$t" "$FUZZ_OUT/$t.log" >&2
    grep -E -A25 'ERROR|runtime error|SUMMARY|deadly signal|out-of-memory|timeout' "$FUZZ_OUT/$t.log" | head -60 >&2 || tail -40 "$FUZZ_OUT/$t.log" >&2
    ls "$FUZZ_OUT/$t-"* 2>/dev/null | sed 's/^/  reproducer: /' >&2 || true
  else
    grep -E '^stat::number_of_executed_units' "$FUZZ_OUT/$t.log" | sed "s/^/  $t: /" >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  die "fuzzing found faults in: ${failed[*]} (rerun one with: $FUZZ_BUILD/fuzz/fuzz_<target> <reproducer>)"
fi
say "Fuzzing: all ${#TARGETS[@]} targets ran ${SECONDS_EACH}s without a fault"
