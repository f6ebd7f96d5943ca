#!/usr/bin/env bash
# Sets everything up, then starts ZaruAI from the build tree. Arguments go to the program.
source "$(dirname "$0")/lib.sh"
build=$(bash "$ROOT/scripts/setup.sh" | tail -n1)
exec "$build/stage/bin/zaru" "$@"
