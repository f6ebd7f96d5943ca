#!/usr/bin/env bash
# Builds llama.cpp's own llama-bench from the very source tree the program links
# against, into the deps cache (not the repo). Prints the path of llama-bench.
source "$(dirname "$0")/../scripts/lib.sh"
DEPS=${ZARU_DEPS:-$(bash "$ROOT/scripts/native-deps.sh" 2>/dev/null | tail -n1)}
SRC=$(readlink -f "$DEPS/share/llama-src")
[ -f "$SRC/CMakeLists.txt" ] || die "llama.cpp source tree missing under $DEPS/share/llama-src"
OUT="$DEPS_CACHE/bench-peer-$(basename "$DEPS")"
if [ ! -x "$OUT/bin/llama-bench" ]; then
  say "Building llama-bench from $SRC into $OUT"
  # Same flags as the program's own llama.cpp build, plus the common library and tools.
  cmake -S "$SRC" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON -DGGML_NATIVE=ON \
    -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF \
    -DMTMD_VIDEO=OFF >"$OUT.configure.log" 2>&1 || die "configure failed; see $OUT.configure.log"
  cmake --build "$OUT" --target llama-bench -j "$JOBS" >"$OUT.build.log" 2>&1 \
    || die "llama-bench build failed; see $OUT.build.log"
fi
echo "$OUT/bin/llama-bench"
