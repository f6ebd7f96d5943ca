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
