#!/usr/bin/env bash
# ctest fixture: builds the Debian package of this build tree into OUTDIR for
# the package tests (lintian is left to scripts/package.sh). Exit 77 = skipped.
#   build-package.sh CPACK CPACK_CONFIG OUTDIR
set -euo pipefail
cpack=$1 config=$2 out=$3
for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-packages.sh installs dpkg-dev)"
    exit 77
  fi
done
rm -rf "$out"
mkdir -p "$out"
"$cpack" -G DEB --config "$config" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
ls "$out"/zaru_*.deb
