# Shared helpers for the set-up scripts. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Third-party builds live outside the work tree so a fresh clone on the same
# machine reuses them.
DEPS_CACHE=${ZARU_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zaru-deps}
BUILD_DIR=${ZARU_BUILD_DIR:-$ROOT/build}
JOBS=${ZARU_JOBS:-$(nproc)}

say() { printf '\033[1;34m==>\033[0m %s\n' "$*" >&2; }
die() { printf '\033[1;31merror:\033[0m %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# stage <name>: ends the running stage (saying how long it took) and starts
# the next; `stage ""` only ends it. Used by the set-up and the test script.
stage() {
  if [ -n "${ZARU_STAGE_NAME:-}" ]; then
    local t=$(( SECONDS - ZARU_STAGE_START ))
    say "$(printf 'stage %-8s took %dm%02ds' "$ZARU_STAGE_NAME" $(( t / 60 )) $(( t % 60 )))"
  fi
  ZARU_STAGE_NAME=$1
  ZARU_STAGE_START=$SECONDS
}
