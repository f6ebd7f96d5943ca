#!/usr/bin/env bash
# Installs and builds everything the program needs; safe to run again (it
# reuses what is there). Prints nothing on stdout but the build folder.
source "$(dirname "$0")/lib.sh"

stage set-up
bash "$ROOT/scripts/install-packages.sh"

if [ ! -d "$ROOT/node_modules" ] || [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules/.package-lock.json" ]; then
  say "Installing npm packages (checked against package-lock.json)"
  (cd "$ROOT" && npm ci --no-audit --no-fund --silent) >&2
fi

DEPS=$(bash "$ROOT/scripts/native-deps.sh" | tail -n1)
[ -f "$DEPS/.complete" ] || die "native dependencies missing"

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARU_DEPS="$DEPS" >&2
else
  cmake "$BUILD_DIR" -DZARU_DEPS="$DEPS" >/dev/null
fi
stage build
say "Building ZaruAI"
cmake --build "$BUILD_DIR" -j "$JOBS" >&2
stage ""
echo "$BUILD_DIR"
